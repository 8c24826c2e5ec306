"""`python -m varnctl`, or `python tools/varnctl` in a checkout: the command-line tool."""

import os
import sys

if not __package__:
    # Run as a folder: the package's parent goes on the path in place of the folder itself, whose
    # file names would otherwise hide modules of the same name.
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from varnctl.cli import main  # noqa: E402

sys.exit(main())
