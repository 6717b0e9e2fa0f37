"""The whole-run benchmark's own logic, on stand-in figures: which cases each round runs and in
what order, the medians and spreads over the rounds, the peers' ratios to kelvora and the tables
printed. Nothing here runs a detection, a process or a peer library."""

import importlib.util
import re
from pathlib import Path

import pytest

BENCH_PATH = Path(__file__).resolve().parents[2] / "bench" / "whole_run_bench.py"


def load_bench():
    location = importlib.util.spec_from_file_location("whole_run_bench", BENCH_PATH)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


bench = load_bench()
Case = bench.Case

# Seconds of each pipeline at 2048 x 2048, whatever the thread count; a case's n-th round takes
# that (scaled by the area) times the n-th factor, so every case's median is its own base time,
# its least 0.8 and its most 1.5 times it.
BASE_SECONDS = {"kelvora": 0.5, "opencv": 0.6, "skimage": 4.0}
ROUND_FACTORS = (1.5, 1.0, 0.8)


class StubCases:
    """Stands in for the case processes and records every case it is given."""

    def __init__(self, counts=None):
        self.calls = []
        self.counts = counts or {}

    def __call__(self, case, repeat):
        self.calls.append((case, repeat))
        done = sum(c == case for c, _ in self.calls)
        factor = ROUND_FACTORS[(done - 1) % len(ROUND_FACTORS)]
        seconds = BASE_SECONDS[case.pipeline] * (case.side / 2048) ** 2 * factor
        counts = self.counts.get(case.pipeline, [7])
        return dict(seconds=seconds, count=counts[(done - 1) % len(counts)],
                    peak_mib=100.0 * done)

    def rounds(self, size):
        """The cases run, cut into rounds of `size`."""
        cases = [case for case, _ in self.calls]
        return [cases[i:i + size] for i in range(0, len(cases), size)]


def run_main(args, capsys, stub=None):
    """Runs the benchmark's command line on stand-in cases: the stub, stdout and stderr."""
    stub = stub or StubCases()
    assert bench.main(args, run_case=stub) == 0
    captured = capsys.readouterr()
    return stub, captured.out, captured.err


def table_rows(out):
    """The rows of the printed tables, each split into its fields, by their first field."""
    rows = {}
    for line in out.splitlines():
        fields = line.split()
        if fields and (fields[0] in BASE_SECONDS or re.fullmatch(r"\d+x\d+", fields[0])):
            rows.setdefault(fields[0], []).append(fields[1:])
    return rows


def printed_seed(out):
    return int(re.search(r"shuffled by seed (\d+)", out).group(1))


def cases(sizes=(2048, 8192), threads=(1, 8), peers=("opencv", "skimage")):
    return bench.all_cases(list(sizes), list(threads), list(peers))


@pytest.mark.parametrize("sizes, threads, peers, expected", [
    ((2048,), (1, 8), ("opencv", "skimage"),
     [("kelvora", 2048, 1), ("kelvora", 2048, 8), ("opencv", 2048, 1), ("opencv", 2048, 8),
      ("skimage", 2048, 1)]),
    # scikit-image runs on one thread even when one thread is not asked for.
    ((2048, 8192), (8,), ("skimage",),
     [("kelvora", 2048, 8), ("skimage", 2048, 1), ("kelvora", 8192, 8), ("skimage", 8192, 1)]),
    ((1024, 1024), (4, 4), (), [("kelvora", 1024, 4)]),
])
def test_cases_of_a_pass(sizes, threads, peers, expected):
    assert cases(sizes, threads, peers) == [Case(*c) for c in expected]


@pytest.mark.parametrize("args, rounds, per_round", [
    (["--sizes", "2048", "8192"], 3, 10),
    (["--sizes", "2048", "8192", "--rounds", "5", "--threads", "2", "--peers", "opencv"], 5, 4),
    (["--sizes", "512", "--rounds", "2", "--threads", "1", "--peers"], 2, 1),
])
def test_every_round_runs_every_case_once(args, rounds, per_round, capsys):
    stub, _, _ = run_main(args + ["--seed", "3"], capsys)
    everything = sorted(set(case for case, _ in stub.calls))
    assert len(everything) == per_round
    assert len(stub.calls) == rounds * per_round
    for order in stub.rounds(per_round):
        assert sorted(order) == everything


def test_orders_change_between_rounds(capsys):
    stub, _, _ = run_main(["--sizes", "2048", "8192", "--rounds", "6"], capsys)
    rounds = stub.rounds(10)
    assert all(a != b for a, b in zip(rounds, rounds[1:]))
    # Two cases can only take turns; one case has one order to repeat.
    pair = cases((2048,), (1,), ("opencv",))
    assert bench.round_orders(pair, 4, 9) in ([pair, pair[::-1]] * 2, [pair[::-1], pair] * 2)
    single = cases((2048,), (1,), ())
    assert bench.round_orders(single, 3, 9) == [single] * 3


def test_an_order_replays_from_its_printed_seed(capsys):
    first, out, _ = run_main(["--sizes", "2048", "8192", "--rounds", "4"], capsys)
    seed = printed_seed(out)
    again, out, _ = run_main(["--sizes", "2048", "8192", "--rounds", "4", "--seed", str(seed)],
                          capsys)
    assert printed_seed(out) == seed and again.calls == first.calls
    other, _, _ = run_main(["--sizes", "2048", "8192", "--rounds", "4", "--seed", str(seed + 1)],
                        capsys)
    assert other.calls != first.calls


@pytest.mark.parametrize("seconds, counts, median, least, most, count", [
    ([2.0, 1.0, 3.0], [5, 5, 5], 2.0, 1.0, 3.0, (5, 5)),
    ([4.0, 1.0, 2.0, 3.0], [5, 5, 5, 5], 2.5, 1.0, 4.0, (5, 5)),
    ([0.7], [9], 0.7, 0.7, 0.7, (9, 9)),
    # A pipeline that finds another count in a round shows both ends.
    ([1.0, 1.0, 1.0], [5, 8, 6], 1.0, 1.0, 1.0, (5, 8)),
])
def test_summary_of_a_case(seconds, counts, median, least, most, count):
    case = Case("kelvora", 2048, 1)
    figures = [dict(seconds=s, count=c, peak_mib=m)
               for s, c, m in zip(seconds, counts, [150.0, 180.0, 120.0, 90.0])]
    summary = bench.summarise({case: figures})[case]
    assert summary == bench.Summary(pytest.approx(median), least, most, count,
                                    max(f["peak_mib"] for f in figures))


@pytest.mark.parametrize("threads, expected", [
    ((1, 8), {(2048, 1): {"opencv": 1.2, "skimage": 8.0}, (2048, 8): {"opencv": 1.2},
              (8192, 1): {"opencv": 1.2, "skimage": 8.0}, (8192, 8): {"opencv": 1.2}}),
    # Without a one-thread kelvora case scikit-image has nothing to be compared with.
    ((8,), {(2048, 8): {"opencv": 1.2}, (8192, 8): {"opencv": 1.2}}),
])
def test_peer_ratios(threads, expected):
    medians = {case: BASE_SECONDS[case.pipeline] * case.side / 2048
               for case in cases(threads=threads)}
    ratios = bench.peer_ratios(medians)
    assert {key: sorted(row) for key, row in ratios.items()} == \
        {key: sorted(row) for key, row in expected.items()}
    for key, row in expected.items():
        assert ratios[key] == pytest.approx(row)


def test_rounds_table(capsys):
    _, out, _ = run_main(["--sizes", "2048", "8192", "--rounds", "3", "--repeat", "2"], capsys)
    assert re.search(r"^rounds 3, best of 2 per case and round, shuffled by seed \d+$", out, re.M)
    assert re.search(r"^load average at the start: [\d.]+ [\d.]+ [\d.]+$", out, re.M)
    assert re.search(r"^load average at the end: [\d.]+ [\d.]+ [\d.]+; wall time \d+ s$", out,
                     re.M)
    assert re.search(r"^pipeline +image +threads +median +least +most +Mpx/s +nuclei +peak MiB$",
                     out, re.M)
    rows = table_rows(out)
    # The rounds' middle, least and most seconds; Mpx/s of the median; the largest peak.
    assert rows["kelvora"] == [["2048x2048", "1", "0.500", "0.400", "0.750", "8.4", "7", "300"],
                               ["2048x2048", "8", "0.500", "0.400", "0.750", "8.4", "7", "300"],
                               ["8192x8192", "1", "8.000", "6.400", "12.000", "8.4", "7", "300"],
                               ["8192x8192", "8", "8.000", "6.400", "12.000", "8.4", "7", "300"]]
    assert rows["skimage"] == [["2048x2048", "1", "4.000", "3.200", "6.000", "1.0", "7", "300"],
                               ["8192x8192", "1", "64.000", "51.200", "96.000", "1.0", "7", "300"]]
    assert rows["2048x2048"] == [["1", "1.20", "8.00"], ["8", "1.20", "-"]]
    assert rows["8192x8192"] == [["1", "1.20", "8.00"], ["8", "1.20", "-"]]


def test_single_pass(capsys):
    stub, out, _ = run_main(["--sizes", "2048", "--threads", "1", "8", "--rounds", "1"], capsys,
                         StubCases(counts={"opencv": [1624]}))
    # The single pass's fixed order, each case once, and its table without a spread.
    assert [case for case, _ in stub.calls] == cases((2048,))
    assert "rounds 1, best of 1 per case and round, fixed order" in out
    assert re.search(r"^pipeline +image +threads +seconds +Mpx/s +nuclei +peak MiB$", out, re.M)
    rows = table_rows(out)
    assert rows["opencv"] == [["2048x2048", "1", "0.900", "4.7", "1624", "100"],
                              ["2048x2048", "8", "0.900", "4.7", "1624", "100"]]
    assert rows["2048x2048"] == [["1", "1.20", "8.00"], ["8", "1.20", "-"]]


def test_progress_of_each_case_goes_to_stderr(capsys):
    _, out, err = run_main(["--sizes", "2048", "--threads", "1", "--rounds", "2"], capsys)
    lines = err.splitlines()
    assert len(lines) == 6 and not any(line.startswith("[") for line in out.splitlines())
    assert re.fullmatch(r"\[ +\d+ s\] round 1/2, case 1/3: \w+ 2048x2048 on 1 thread: [\d.]+ s",
                        lines[0])
    assert lines[-1].startswith("[") and "round 2/2, case 3/3:" in lines[-1]


def test_repeat_reaches_every_case(capsys):
    stub, _, _ = run_main(["--sizes", "2048", "--repeat", "4"], capsys)
    assert {repeat for _, repeat in stub.calls} == {4}


@pytest.mark.parametrize("args", [["--rounds", "0"], ["--repeat", "0"]])
def test_counts_below_one_are_refused(args, capsys):
    with pytest.raises(SystemExit):
        bench.main(args, run_case=StubCases())
    assert "at least 1" in capsys.readouterr().err
