"""`python -m varnsim`: runs the simulator program, as the `varnsim` command does."""

from varnsim import main

main()
