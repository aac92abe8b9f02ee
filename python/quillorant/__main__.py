"""`python3 -m quillorant`: the command qlv."""

import sys

from quillorant.cli import main

sys.exit(main())
