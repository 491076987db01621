"""What a --local cluster's worker process does first, before distributed starts in it.

Ctrl-C on a terminal reaches every process of the foreground group, the workers too. The client
alone decides what an interrupt does (cancel, keep what is whole, close the cluster), so its
workers ignore SIGINT instead of dying mid-task with a traceback each; the client's shutdown ends
them.

The hook: worker processes are started with multiprocessing's "spawn", which imports the parent's
main module again under the name ``__mp_main__`` before it unpickles the worker. The command's
main modules (``__main__.py`` and the kestrawl-vad-corpus script) call :func:`prepare_worker_process`
when imported so.
"""

import signal


def prepare_worker_process() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
