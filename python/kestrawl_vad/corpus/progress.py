"""The progress bar over the whole corpus: files done of those to analyse, the audio hours they
held, how many times real time that is, and tqdm's rate and time left.

Written to standard error, and only on a terminal unless forced; updated from the client's loop
as each batch's records arrive (never from a worker).
"""

from __future__ import annotations

import sys


class CorpusProgress:
    def __init__(self, total_files: int, *, enabled: bool, skipped: int = 0):
        self._bar = None
        self.audio_seconds = 0.0
        self.failed = 0
        if not enabled or total_files == 0:
            return
        from tqdm import tqdm

        description = "analysing" if not skipped else f"analysing ({skipped} already done)"
        self._bar = tqdm(total=total_files, unit="file", desc=description, file=sys.stderr, dynamic_ncols=True,
                         smoothing=0.1)

    def update(self, records: list[dict]) -> None:
        for record in records:
            self.audio_seconds += record.get("duration", 0.0) or 0.0
            self.failed += record.get("status") != "done"
        if self._bar is None:
            return
        elapsed = self._bar.format_dict.get("elapsed", 0.0) or 0.0
        speed = f", {self.audio_seconds / elapsed:.0f}x real time" if elapsed > 0 else ""
        failed = f", {self.failed} failed" if self.failed else ""
        self._bar.set_postfix_str(f"audio {self.audio_seconds / 3600:.2f} h{speed}{failed}", refresh=False)
        self._bar.update(len(records))

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
