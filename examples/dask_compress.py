"""Compress many files on a Dask cluster with _quillorant, one task per file.

A call of the module is a pure function of its input and keeps no state, so
the cluster's own scheduler spreads the files: each task reads one file,
calls _quillorant.compress and writes NAME.qlv into the output folder. The
workers need the module installed and must see the input and output folders
(on more than one machine: a shared file system).

    python3 examples/dask_compress.py OUT_DIR FILE... [--mode max]
        [--scheduler tcp://HOST:8786 | --workers N]

Without --scheduler a LocalCluster of N worker processes runs on this
machine. A call holds the interpreter lock from start to end, so a worker
gets one thread and more work is spread over more worker processes.
"""

import argparse
import os

from dask.distributed import Client

import _quillorant


def compress_one(path, out_dir, mode):
    """One task: compresses the file `path`; returns the path of its container."""
    with open(path, "rb") as source:
        packed = _quillorant.compress(source.read(), mode=mode)
    target = os.path.join(out_dir, os.path.basename(path) + ".qlv")
    with open(target, "wb") as out:
        out.write(packed)
    return target


def compress_files(client, paths, out_dir, mode="fast"):
    """Compresses every file of `paths` into out_dir on the cluster of
    `client`; returns the container paths in the order of `paths`."""
    names = [os.path.basename(path) for path in paths]
    if len(set(names)) != len(names):
        raise ValueError("input files with the same name would write the same output file")
    os.makedirs(out_dir, exist_ok=True)
    # Absolute paths: a worker may run in another folder. Not pure: a task
    # writes a file, and a file may have changed since a previous run.
    paths = [os.path.abspath(path) for path in paths]
    out_dir = os.path.abspath(out_dir)
    futures = client.map(compress_one, paths, out_dir=out_dir, mode=mode, pure=False)
    return client.gather(futures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--mode", default="fast", choices=["fast", "balanced", "max"])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="LocalCluster worker processes")
    args = parser.parse_args()
    if args.scheduler:
        client = Client(args.scheduler)
    else:  # the client starts the LocalCluster and closes it with itself
        client = Client(n_workers=args.workers, threads_per_worker=1, processes=True)
    with client:
        for path, target in zip(args.files, compress_files(client, args.files, args.out_dir, args.mode)):
            print(f"{path} -> {target} ({os.path.getsize(path)} -> {os.path.getsize(target)} bytes)")


if __name__ == "__main__":
    main()
