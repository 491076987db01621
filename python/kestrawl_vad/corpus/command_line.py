"""kestrawl-vad-corpus (python3 -m kestrawl_vad.corpus): the command line of the corpus runner."""

from __future__ import annotations

import argparse
import logging
import math
import os
import sys

from .. import _arguments as arguments
from . import inputs as inputs_module
from .manifest import CorpusError
from .runner import Stopped, StopSignals, check_out_dir, run_corpus
from .summary import render

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_SIGNAL = {"SIGINT": 130, "SIGTERM": 143}

EPILOG = """\
Outputs (under --out):
  <input's path below the corpus root>.jsonl (or .json, .csv, .rttm; c1/a.wav -> c1/a.wav.jsonl):
  each input's result exactly as kestrawl-vad -f FORMAT prints it for that input alone, written
  whole (a temporary name, then a rename). The corpus root is fixed by the first run into an
  --out: --root DIR, or the current folder when it holds every input, or / otherwise; later runs
  into that --out take only inputs below it. manifest.jsonl: a record per input (its file's
  identity, the options, status, output, result or reason); a rerun skips what it records as
  done for the same file and options (--redo analyses everything again).

Clusters:
  --local N starts N worker processes on this machine, all listening on 127.0.0.1 only;
  --scheduler ADDRESS uses a running Dask cluster (dask-scheduler and dask-worker, an
  SSHCluster, ...) whose workers can import kestrawl_vad and read the inputs and --out at the
  same paths (a shared folder).

Exit codes:
  0    every input was analysed (now or by an earlier run)
  1    some inputs could not be analysed, or their results or records not written (listed in
       the summary and, where it could be written, the manifest)
  2    the command line is wrong, --out cannot be used so, or the cluster cannot be used or was
       lost mid-run ("cluster lost"; what its workers wrote is in the manifest)
  130  stopped by Ctrl-C (SIGINT); 143 by SIGTERM. What was finished is kept, whole.
"""


def _ranged(kind, low, high, what):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be a number from {low} to {high}, got {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{what} must be from {low} to {high}, got {text}")
        return value
    return parse


def _segment_limit(text):
    """--max-speech-s: a number in the range every door takes, as kestrawl-vad's."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not math.isfinite(seconds):
        raise argparse.ArgumentTypeError(f"--max-speech-s must be a number of seconds, got {text!r}")
    try:
        return arguments.check_max_speech("--max-speech-s", seconds)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _analysis_rate(text):
    if text == "auto":
        return "auto"
    if text in ("16000", "8000"):
        return int(text)
    raise argparse.ArgumentTypeError(f"--analysis-rate must be auto, 16000 or 8000, got {text!r}")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestrawl-vad-corpus",
        description="Find speech in a corpus of audio files on a Dask cluster, one result file per input, "
                    "with a manifest that makes a rerun a resume.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("inputs", nargs="*", metavar="FILE", help="Audio files, or folders of them with -r.")
    parser.add_argument("-r", "--recursive", action="store_true",
                        help="Folders among the inputs: the audio files in them and below (by extension, in name order).")
    parser.add_argument("--files-from", metavar="FILE", help="Read more inputs from this file, one path a line.")
    parser.add_argument("--out", required=True, metavar="DIR", help="The folder for the results and the manifest.")
    parser.add_argument("--root", metavar="DIR",
                        help="The corpus root: each result is named by its input's path below it. Fixed by the first "
                        "run into an --out (default: the current folder when it holds every input, else /).")
    parser.add_argument("-f", "--format", default="jsonl", choices=("jsonl", "json", "csv", "rttm"),
                        help="The format of each input's result file (default jsonl).")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--local", type=_ranged(int, 1, 1024, "--local"), metavar="N",
                       help="Start a cluster of N worker processes on this machine (default: one per core it may use).")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="Join a running Dask cluster through its scheduler (tcp://host:8786).")
    again = parser.add_mutually_exclusive_group()
    again.add_argument("--resume", dest="redo", action="store_false",
                       help="Skip inputs the manifest records as done for the same bytes and options (the default).")
    again.add_argument("--redo", dest="redo", action="store_true", help="Analyse every input again.")
    parser.set_defaults(redo=False)  # store_false would make the default True
    parser.add_argument("--batch-files", type=_ranged(int, 1, 100000, "--batch-files"), metavar="N",
                        help="Files per task (default: sized by bytes, about 4 tasks per worker thread).")
    detection = parser.add_argument_group("detection (as kestrawl-vad)")
    detection.add_argument("--frame-size", type=int, choices=(512, 1024, 1536), default=512, metavar="N",
                           help="Samples per analysis frame at 16 kHz: 512 (default), 1024 or 1536.")
    detection.add_argument("--threshold", type=_ranged(float, 0.0, 1.0, "--threshold"), default=0.5, metavar="P",
                           help="Speech probability from which a frame counts as speech. Default 0.5.")
    detection.add_argument("--min-silence-ms", type=_ranged(int, 0, 3600000, "--min-silence-ms"), default=100,
                           metavar="MS", help="Silence that ends a segment. Default 100.")
    detection.add_argument("--speech-pad-ms", type=_ranged(int, 0, 60000, "--speech-pad-ms"), default=0, metavar="MS",
                           help="Widen each segment by this much on both sides. Default 0.")
    detection.add_argument("--min-speech-ms", type=_ranged(int, 0, 3600000, "--min-speech-ms"), default=0,
                           metavar="MS", help="Drop segments shorter than this (before the padding). Default 0.")
    detection.add_argument("--max-speech-s", type=_segment_limit, default=30.0,
                           metavar="S", help="The longest segment: longer speech is cut, at its last pause when "
                           "there was one. 1 to 3600. Default 30.")
    detection.add_argument("--analysis-rate", type=_analysis_rate, default="auto", metavar="HZ",
                           help="16000, 8000 or auto (default).")
    detection.add_argument("--model", default="v5", metavar="v5|v6|FILE", help="The Silero VAD network. Default v5.")
    channels = detection.add_mutually_exclusive_group()
    channels.add_argument("--channel", type=_ranged(int, 0, 1023, "--channel"), metavar="N",
                          help="Analyse this channel alone, from 0. Default: the average of all channels.")
    channels.add_argument("--each-channel", action="store_true", help="Analyse every channel apart.")
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument("-q", "--quiet", action="store_true", help="No progress bar.")
    shown.add_argument("--progress", action="store_true", help="A progress bar even when standard error is no terminal.")
    return parser


def settings_of(args) -> dict:
    """analyze_file's keyword arguments; a model file by its absolute path, which every worker opens."""
    model = args.model if args.model in ("v5", "v6") else os.path.abspath(args.model)
    return {"threshold": args.threshold, "min_silence_ms": args.min_silence_ms, "speech_pad_ms": args.speech_pad_ms,
            "min_speech_ms": args.min_speech_ms, "max_speech_s": args.max_speech_s, "frame_size": args.frame_size, "analysis_rate": args.analysis_rate,
            "model": model, "channel": args.channel, "each_channel": args.each_channel}


def start_local_cluster(workers: int):
    """N single-threaded worker processes and their scheduler, listening on 127.0.0.1 only.

    The workers come from a fork server rather than each from a new interpreter ("spawn", the
    default): the server imports Python's start-up once and forks each worker from it, which
    takes a few tenths of a second off every run's start; it is a single-threaded process, so
    forking it is safe where forking the client (threads of its own) would not be."""
    import dask
    from distributed import LocalCluster

    # Every server of the cluster on the loopback interface: the scheduler and the workers, and
    # the HTTP servers Dask starts beside them whether or not a dashboard is asked for (unbound,
    # they listen on every interface). The scheduler's serves no dashboard.
    loopback = "127.0.0.1:0"
    with dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"}):
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                            scheduler_port=0, dashboard_address=None, worker_dashboard_address=loopback,
                            scheduler_kwargs={"dashboard": False, "dashboard_address": loopback},
                            silence_logs=logging.ERROR)


def main(argv=None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    say = lambda text: print(f"kestrawl-vad-corpus: {text}", file=sys.stderr)  # noqa: E731
    warnings = []
    try:
        listed = inputs_module.read_file_list(args.files_from) if args.files_from else []
        files = inputs_module.expand_inputs(args.inputs, listed, args.recursive, warnings)
    except inputs_module.InputError as error:
        say(f"error: {error}")
        return EXIT_USAGE
    for warning in warnings:
        say(f"warning: {warning}")
    if not files:
        say("error: no inputs (give files, folders with -r, or --files-from)")
        return EXIT_USAGE
    if args.model not in ("v5", "v6") and not os.path.isfile(args.model):
        say(f"error: --model: no such file '{args.model}'")
        return EXIT_USAGE

    try:
        # What would refuse the run, before a cluster is started for it.
        check_out_dir(args.out, args.root, files)
    except CorpusError as error:
        say(f"error: {error}")
        return EXIT_USAGE

    from distributed import Client

    # The runner says itself what went wrong (a lost scheduler, a dead worker); Dask's own log
    # lines about it, in this process, are tracebacks of its connections.
    logging.disable(logging.ERROR)
    cluster = client = None
    with StopSignals() as stop:
        try:
            if args.scheduler:
                try:
                    client = Client(args.scheduler, timeout="30s")
                    client.wait_for_workers(1, timeout=60)
                    client.run(_check_worker)
                except Exception as error:
                    say(f"error: cannot use the cluster at {args.scheduler}: {type(error).__name__}: {error}")
                    return EXIT_USAGE
            else:
                cluster = start_local_cluster(args.local or len(os.sched_getaffinity(0)) or 1)
                client = Client(cluster)
                from .worker_setup import IgnoreInterrupts

                client.register_worker_plugin(IgnoreInterrupts())
            report = run_corpus(client, files, settings=settings_of(args), fmt=args.format, out_dir=args.out,
                                redo=args.redo, root=args.root, batch_files=args.batch_files,
                                progress=args.progress or (not args.quiet and sys.stderr.isatty()), stop=stop)
        except CorpusError as error:
            say(f"error: {error}")
            return EXIT_USAGE
        except Stopped as signalled:
            say(f"stopped ({signalled}) before any input was analysed")
            return EXIT_SIGNAL.get(str(signalled), 130)
        finally:
            _close(client, cluster, args.out if cluster is not None else None)
    sys.stdout.write(render(report))
    sys.stdout.flush()
    if report.interrupted:
        return EXIT_SIGNAL.get(report.interrupted, 130)
    if report.cluster_lost:
        say(f"error: cluster lost: {report.cluster_lost}")
        return EXIT_USAGE
    return EXIT_OK if report.complete else EXIT_FAILED


def _check_worker():
    """Run on each worker of a --scheduler cluster: it must have the package."""
    import kestrawl_vad  # noqa: F401

    return True


def _close(client, cluster, local_out):
    if client is not None:
        try:
            client.close(timeout=10)
        except Exception:
            pass
    if cluster is not None:
        try:
            cluster.close(timeout=10)
        except Exception:
            pass
        # The local workers are gone: whatever a killed one left half-written goes now.
        from .outputs import sweep_temporaries

        if local_out and os.path.isdir(local_out):
            sweep_temporaries(os.path.abspath(local_out))
