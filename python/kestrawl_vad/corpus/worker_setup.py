"""A worker plugin for the worker processes of a --local cluster: they ignore SIGINT.

Ctrl-C on a terminal reaches every process of the foreground group, the workers too. The client
alone decides what an interrupt does (cancel, keep what is whole, close the cluster), so its
workers ignore SIGINT instead of dying mid-task with a traceback each; the client's shutdown ends
them. The plugin reaches every worker of the cluster, also one its nanny starts again later.
Workers of a cluster the user runs (--scheduler) are left as they are.
"""

import signal
import threading


class IgnoreInterrupts:
    """distributed's WorkerPlugin protocol: `setup` runs on the worker's event loop, which a
    nanny's worker process runs on its main thread (the only thread that may set a handler)."""

    name = "kestrawl-vad-corpus-ignore-sigint"

    def setup(self, worker):
        del worker
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
