import sys

# Worker processes are spawned, and a spawned process may import the main module again: only the
# command itself runs it.
if __name__ == "__main__":
    from .command_line import main

    sys.exit(main())
