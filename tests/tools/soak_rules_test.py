#!/usr/bin/python3
"""The rules by which scripts/soak judges what its clients printed, on made-up runs: each rule
flags the fault it is there for, and passes a clean run.

Usage: soak_rules_test.py SOAK_SCRIPT [unittest options] (soak_test.sh rules runs it)
"""
import importlib.machinery
import importlib.util
import signal
import sys
import types
import unittest


def load_soak(path):
    loader = importlib.machinery.SourceFileLoader("soak", path)
    found = importlib.util.spec_from_loader("soak", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


# The script has no .py name: no cache is kept beside it.
sys.dont_write_bytecode = True
soak = load_soak(sys.argv.pop(1)) if __name__ == "__main__" else None

TOLERANCES = types.SimpleNamespace(stale_tolerance=0.25, late_tolerance=1.0, recovery=3.0,
                                   stop_bound=5.0)


def clock(when):
    return "soak %.3f s" % when


def book_of(*levels):
    """A LevelBook from (level, begun, answered) rows; answered None: outcome unknown."""
    book = soak.LevelBook()
    for level, begun, answered in levels:
        index = book.add(level, begun)
        if answered is not None:
            book.answer(index, answered)
    return book


def daemon_of(book, faults=()):
    return types.SimpleNamespace(name="a", book=book, faults=list(faults))


def client_of(daemon, readings, period=None, started=0.0, ended=60.0, asked_at=None,
              asked_with=None, status=0, summary_count=None):
    """A client whose origin is 0 on the soak's clock, with (time, level) readings."""
    client = soak.Client(1, daemon, period, None)
    client.child = types.SimpleNamespace(started=started, ended=ended, status=status)
    for t, level in readings:
        client.times.append(t)
        client.levels.append(level)
    client.origin = 0.0
    client.asked_at = asked_at
    client.asked_with = asked_with
    client.summary_count = len(readings) if summary_count is None else summary_count
    return client


def figures():
    return {"stale": soak.Worst(spread=True), "late": soak.Worst(),
            "recovery": soak.Worst(spread=True), "stop": soak.Worst(spread=True)}


def fault(kind, start, back, length_s=None):
    f = soak.Fault(kind, start, length_s)
    f.back = back
    return f


def counts(findings):
    return {kind: n for kind, n in findings.counts.items() if n}


# Levels 1000..1009 set every 0.1 s from 0, each answered 10 ms after its command began.
STEADY = [(1000 + n, n * 0.1, n * 0.1 + 0.01) for n in range(10)]


class RunningTimeTest(unittest.TestCase):
    def test_the_bound_counts_only_the_time_a_client_runs(self):
        # (period, from, running time needed, the client time it is reached)
        cases = [
            (None, 5.0, 3.0, 8.0),
            (1.0, 0.2, 0.5, 0.7),  # within the first window, [0, 1)
            (1.0, 0.8, 0.5, 1.8),  # 0.2 s before the first pause, 0.3 s after the resume
            (1.0, 1.2, 0.3, 1.8),  # from within a pause: counted from its resume at 1.5
            (1.0, 1.7, 0.5, 2.7),  # 0.3 s to the pause at 2, 0.2 s after the resume at 2.5
            (2.0, 0.0, 3.0, 4.0),  # all of [0, 2), then [3, 4)
        ]
        for period, start, needed, expected in cases:
            with self.subTest(period=period, start=start, needed=needed):
                self.assertAlmostEqual(soak.running_deadline(period, start, needed), expected)

    def test_the_first_reading_of_each_window_after_a_resume_is_found(self):
        daemon = daemon_of(book_of(*STEADY))
        times = [0.1, 0.9, 1.2, 1.51, 1.6, 2.55, 2.7, 3.52]
        client = client_of(daemon, [(t, 1000) for t in times], period=1.0)
        # 1.2 is read during the pause at 1 (one that came late), and is no resume's.
        self.assertEqual(soak.first_readings_after_resumes(client), {3: 1.5, 5: 2.5, 7: 3.5})


class LevelBookTest(unittest.TestCase):
    def test_a_level_is_replaced_by_the_first_later_level_that_was_answered(self):
        book = book_of((1000, 0.0, 0.1), (1001, 1.0, None), (1002, 2.0, 2.1))
        self.assertEqual(book.replaced_at(0), 2.1)
        self.assertEqual(book.replaced_at(1), 2.1)
        self.assertIsNone(book.replaced_at(2))
        self.assertIsNone(book.index_of(999))


class LevelsTest(unittest.TestCase):
    def judge(self, readings, period=None, faults=()):
        daemon = daemon_of(book_of(*STEADY), faults)
        client = client_of(daemon, readings, period=period)
        findings = soak.Findings()
        soak.check_levels(client, daemon, TOLERANCES, findings, figures(), clock)
        return counts(findings)

    def test_each_rule_flags_its_fault_and_passes_a_clean_run(self):
        cases = [
            ("clean, each level read again while it stands",
             [(0.02, 1000), (0.05, 1000), (0.12, 1001), (0.21, 1002), (0.25, 1002)], None, {}),
            ("a held read put after a newer one (16, 0, 18 in kind)",
             [(0.12, 1001), (0.23, 1002), (0.22, 1001), (0.33, 1003)], None,
             {"out of order": 1}),
            ("a level never set", [(0.12, 1001), (0.15, 7)], None, {"never set": 1}),
            ("a level printed before its command began", [(0.05, 1005)], None,
             {"before set": 1}),
            ("a level read 1.5 s after it was replaced", [(0.12, 1001), (1.7, 1002)], None,
             {"late": 1}),
            # Paused from 0.5 to 0.75: 1002 was replaced at 0.31, 0.44 s before the resume.
            ("the first reading after a resume, replaced well before it",
             [(0.21, 1002), (0.751, 1002), (0.752, 1007)], 0.5, {"stale after resume": 1}),
            ("the first reading after a resume, replaced just before it",
             [(0.21, 1002), (0.751, 1006), (0.752, 1007)], 0.5, {}),
        ]
        for name, readings, period, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.judge(readings, period), expected)

    def test_a_stale_first_reading_is_tagged_with_the_fault_under_way_in_the_pause(self):
        daemon = daemon_of(book_of(*STEADY), [fault("kill", 0.55, 0.7)])
        client = client_of(daemon, [(0.21, 1002), (0.751, 1002)], period=0.5)
        findings = soak.Findings()
        soak.check_levels(client, daemon, TOLERANCES, findings, figures(), clock)
        self.assertEqual(findings.tags["stale after resume"], {"pause with a kill": 1})
        # Counted once, as stale, not again as late.
        self.assertEqual(counts(findings), {"stale after resume": 1})


class RecoveryTest(unittest.TestCase):
    def judge(self, readings, faults, period=None, ended=30.0):
        daemon = daemon_of(book_of(*STEADY), faults)
        client = client_of(daemon, readings, period=period, ended=ended, asked_at=ended,
                           asked_with=signal.SIGINT)
        findings = soak.Findings()
        soak.check_recovery(client, daemon.faults, TOLERANCES, findings, figures(), clock)
        return counts(findings)

    def test_a_client_must_read_again_within_the_bound_after_the_daemon_is_back(self):
        freeze = fault("freeze", 5.0, 8.0, 3.0)
        cases = [
            ("reads 0.1 s after the freeze", [(1.0, 1000), (8.1, 1001)], None, [freeze], {}),
            ("reads only 5 s after it", [(1.0, 1000), (13.0, 1001)], None, [freeze],
             {"no reading after a fault": 1}),
            ("never reads again", [(1.0, 1000)], None, [freeze],
             {"no reading after a fault": 1, "silent to its end": 1}),
            # Paused from 2k to 2k + 1: 3 s of running time from 8 take it to 14.
            ("a pausing client, within its running time", [(1.0, 1000), (13.5, 1001)], 2.0,
             [freeze], {}),
            ("a pausing client, past it", [(1.0, 1000), (14.5, 1001)], 2.0, [freeze],
             {"no reading after a fault": 1}),
            ("a later fault before the bound takes the judgement over",
             [(1.0, 1000), (12.0, 1001)], None,
             [freeze, fault("hangup", 9.0, 9.1), fault("kill", 10.0, 11.5)], {}),
            ("a client that ends within the bound is not judged", [(1.0, 1000)], None,
             [fault("kill", 27.0, 28.0)], {}),
            ("never read at all, with no fault", [], None, [], {"silent to its end": 1}),
        ]
        for name, readings, period, faults, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.judge(readings, faults, period), expected)


class ExitTest(unittest.TestCase):
    def judge(self, **how):
        daemon = daemon_of(book_of(*STEADY))
        client = client_of(daemon, [(0.1, 1000)], **how)
        findings = soak.Findings()
        soak.check_exit(client, TOLERANCES, findings, figures(), clock)
        return counts(findings)

    def test_a_client_asked_to_stop_ends_soon_with_status_0_and_its_summary(self):
        cases = [
            ("SIGINT, status 0", dict(asked_at=10.0, asked_with=signal.SIGINT, ended=10.2), {}),
            ("SIGTERM, status 1", dict(asked_at=10.0, asked_with=signal.SIGTERM, ended=10.2,
                                       status=1), {"bad exit": 1}),
            ("SIGINT, 6 s to end", dict(asked_at=10.0, asked_with=signal.SIGINT, ended=16.0),
             {"slow stop": 1}),
            ("a summary that counts more", dict(asked_at=10.0, asked_with=signal.SIGINT,
                                                ended=10.1, summary_count=2),
             {"summary mismatch": 1}),
            ("SIGKILL", dict(asked_at=10.0, asked_with=signal.SIGKILL, ended=10.0, status=-9),
             {}),
            ("ended unasked", dict(ended=10.0, status=1), {"exited unasked": 1}),
        ]
        for name, how, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.judge(**how), expected)


if __name__ == "__main__":
    unittest.main()
