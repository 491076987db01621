"""The closing summary of a corpus run, as text for standard output.

Counts files (analysed now, already done before, failed), the audio hours analysed and the share of
them that is speech, the wall time on the cluster's cores with the real-time factor per core
(wall seconds x cores / audio seconds: the part of a core one second of audio takes), then every
failure with its reason.
"""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass
class RunReport:
    inputs: int = 0
    analysed: list = field(default_factory=list)   # this run's "done" records
    failed: list = field(default_factory=list)     # this run's "failed" records
    skipped: list = field(default_factory=list)    # records of inputs done by an earlier run
    not_run: int = 0                               # inputs left when the run was interrupted
    interrupted: str = ""                          # the signal's name, if one stopped the run
    cluster_lost: str = ""                         # what went away, if the cluster was lost mid-run
    unwritable: str = ""                           # why nothing could be written under --out
    manifest_error: str = ""                       # why records could not be added to the manifest
    wall_seconds: float = 0.0
    cores: int = 0

    @property
    def complete(self) -> bool:
        return (not self.failed and not self.not_run and not self.interrupted and not self.cluster_lost
                and not self.manifest_error)


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def render(report: RunReport) -> str:
    audio = sum(r.get("duration", 0.0) for r in report.analysed)
    speech = sum(r.get("speech", 0.0) for r in report.analysed)
    lines = [f"{_plural(report.inputs, 'file')}: {len(report.analysed)} analysed, "
             f"{len(report.skipped)} already done, {len(report.failed)} failed"
             + (f", {report.not_run} not analysed ({report.interrupted})" if report.interrupted else "")
             + (f", {report.not_run} not analysed (cluster lost)" if report.cluster_lost else "")]
    share = f", speech {100.0 * speech / audio:.1f} %" if audio > 0 else ""
    lines.append(f"audio analysed {audio / 3600:.3f} h ({audio:.1f} s){share}")
    if audio > 0 and report.wall_seconds > 0 and report.cores > 0:
        lines.append(f"wall {report.wall_seconds:.2f} s on {_plural(report.cores, 'core')}: "
                     f"{audio / report.wall_seconds:.0f}x real time, real-time factor per core "
                     f"{report.wall_seconds * report.cores / audio:.5f}")
    if report.skipped:
        before = sum(r.get("duration", 0.0) for r in report.skipped)
        lines.append(f"already done: {before / 3600:.3f} h of audio in {_plural(len(report.skipped), 'file')}")
    if report.cluster_lost:
        lines.append(f"cluster lost: {report.cluster_lost}; what its workers wrote is in the manifest, and a rerun "
                     "analyses the rest")
    if report.manifest_error:
        lines.append(f"the manifest is missing records: {report.manifest_error}; the results written are whole, and "
                     "a rerun analyses again those it has no record of")
    if report.failed:
        lines.append("failed:")
        lines.extend(f"  {r['input']}: {r.get('error') or 'unknown reason'}" for r in report.failed)
    return "\n".join(lines) + "\n"
