"""`python -m tallio.cli`: the same command line as the `tallio` script."""

import sys

from tallio.cli import main

if __name__ == "__main__":
    sys.exit(main())
