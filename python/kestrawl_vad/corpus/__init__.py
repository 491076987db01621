"""kestrawl_vad.corpus: voice-activity detection over a corpus, on a Dask cluster.

``python3 -m kestrawl_vad.corpus`` (``kestrawl-vad-corpus``) analyses files, folders (-r) or a file
list on ``--local N`` worker processes or an existing cluster (``--scheduler ADDRESS``); each task
analyses a batch of files in its worker's process with :func:`kestrawl_vad.analyze_file` and
writes each file's result whole into ``--out``, in the CLI's formats, with a manifest that makes a
rerun a resume. From Python::

    from distributed import Client
    from kestrawl_vad.corpus import run_corpus, render

    with Client("tcp://scheduler:8786") as client:
        report = run_corpus(client, files, settings={}, fmt="jsonl", out_dir="/shared/vad")
    print(render(report))

``settings`` are analyze_file's keyword arguments (its defaults where left out; paths absolute).
The modules: inputs (what counts as an input), outputs (names and atomic writes), manifest (the
records), batch_task (what a worker runs), runner (the client's loop), progress and summary.
"""

from .runner import run_corpus
from .summary import RunReport, render

__all__ = ["RunReport", "render", "run_corpus"]
