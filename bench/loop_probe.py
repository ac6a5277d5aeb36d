"""How long the event loop could not run: every callback the loop runs is
timed (as the loop's debug mode does for `slow_callback_duration`); `worst`
is the longest, i.e. the longest time the loop could not run anything else."""
import asyncio
import time


class BlockProbe:
    def __init__(self):
        self.worst = 0.0
        self._orig = None

    def __enter__(self):
        probe = self
        orig = self._orig = asyncio.events.Handle._run
        clock = time.perf_counter

        def timed(handle):
            t0 = clock()
            try:
                return orig(handle)
            finally:
                d = clock() - t0
                if d > probe.worst:
                    probe.worst = d

        asyncio.events.Handle._run = timed
        return self

    def __exit__(self, *exc):
        asyncio.events.Handle._run = self._orig
