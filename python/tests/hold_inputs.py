"""A Dask worker preload for the corpus runner's tests: an input whose name holds ".held." is
analysed only once the file "<input>.go" exists (corpus_support.HeldInput), waiting at most a
minute. It stands for a file that takes long to analyse, so that a test can act while its task
is in flight: kill the worker, interrupt the runner, lose the scheduler."""

import os
import time

import kestrawl_vad


def dask_setup(worker):
    del worker
    analyze = kestrawl_vad.analyze_file
    if getattr(analyze, "holds_inputs", False):
        return

    def held(path, **settings):
        if ".held." in os.path.basename(path):
            deadline = time.monotonic() + 60
            while not os.path.exists(f"{path}.go") and time.monotonic() < deadline:
                time.sleep(0.02)
        return analyze(path, **settings)

    held.holds_inputs = True
    kestrawl_vad.analyze_file = held
