import sys

# Worker processes are spawned: they import the main module again (as __mp_main__) and must not
# run it.
if __name__ == "__main__":
    from .command_line import main

    sys.exit(main())
elif __name__ == "__mp_main__":
    from .worker_setup import prepare_worker_process

    prepare_worker_process()
