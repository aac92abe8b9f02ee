"""The package's error for data that cannot be decoded."""

from __future__ import annotations


class QlvError(ValueError):
    """Data that is not a complete, intact .qlv container.

    Raised by decompress, decompress_file and info for damaged, cut or
    hostile input, with the module's message ("decompression failed: ...",
    "invalid .qlv data: ..."). It is a ValueError, so code that catches
    ValueError keeps working; a wrong argument (an unknown mode or format
    word) stays a plain ValueError, so the two can be told apart.
    """


# A decoder that could not map its tables reports it with the same class as
# damaged data; it is a shortage of memory, not a fault of the data.
_OUT_OF_MEMORY_SUFFIX = "(os error 12)"


def data_error(error: ValueError) -> ValueError:
    """The error to raise for a ValueError of a decoding call of _quillorant."""
    message = str(error)
    if message.endswith(_OUT_OF_MEMORY_SUFFIX):
        return error
    return QlvError(message)
