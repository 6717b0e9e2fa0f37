"""Whole detection runs from Python: kelvora's runner against the nucleus pipelines a user would
otherwise write with OpenCV and with scikit-image, on the sample H-DAB image tiled to each size.

The cases (pipeline, size, thread count) run in rounds: each round runs every case once, in an
order shuffled afresh each round from a seed that is printed (`--seed` replays it), so that the
machine's drift over a long run spreads over every case instead of falling on whichever runs last.
Every case runs in a process of its own, so that its peak memory is its own, with numpy's BLAS and
OpenMP pools limited to its thread count; its figure of a round is the best of --repeat runs in
that process, after an untimed run on the untiled sample that loads the pipeline's modules and
whatever it sets up on its first call.

Prints, per case, the median seconds of the rounds with the least and the most, megapixels per
second (of the median), nuclei found and peak resident memory; then, per size and thread count,
each peer's median over kelvora's; the load average at the start and at the end. `--rounds 1` is
a single pass in a fixed order, whose case lines give one figure of seconds instead of the three.
A line per case as it finishes goes to stderr.

The defaults (3 rounds, best of 1) run `scripts/bench --sizes 2048 8192 --threads 1 8` in five
to six minutes on an 8-core machine (318 s and 348 s measured), three quarters of it
scikit-image at 8192 x 8192.

Usage: scripts/bench [--sizes 2048 8192] [--threads 1 8] [--peers opencv skimage] [--rounds 3]
                     [--repeat 1] [--seed N]
"""

import argparse
import collections
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "examples" / "data" / "ihc.png"
PIXEL_SIZE_UM = 0.5
# The H-DAB stain vectors (haematoxylin, DAB, residual) every pipeline deconvolves with.
HDAB = np.array([[0.65, 0.70, 0.29], [0.27, 0.57, 0.78], [0.0, 0.0, 0.0]])


def sample_rgb():
    from PIL import Image
    with Image.open(SAMPLE) as img:
        return np.ascontiguousarray(np.asarray(img.convert("RGB"), dtype=np.uint8))


def tiled_sample(side):
    tile = sample_rgb()
    reps = (-(-side // tile.shape[0]), -(-side // tile.shape[1]), 1)
    return np.ascontiguousarray(np.tile(tile, reps)[:side, :side])


def haematoxylin_od(rgb):
    """Haematoxylin optical density per pixel by colour deconvolution, in float32."""
    stains = HDAB.copy()
    stains[0] /= np.linalg.norm(stains[0])
    stains[1] /= np.linalg.norm(stains[1])
    stains[2] = np.cross(stains[0], stains[1])
    stains[2] /= np.linalg.norm(stains[2])
    inverse = np.linalg.inv(stains).astype(np.float32)
    od = -np.log10(np.maximum(rgb.astype(np.float32), 1.0) / 255.0)
    return od.reshape(-1, 3) @ inverse[:, 0].reshape(3, 1)


def run_kelvora(rgb, threads):
    import _C_kelvora as kv
    from demo import hdab_params, run_args
    kv.set_logger(False, False, "")
    runner = kv.PyParallelWatershedCellRunner()
    params = hdab_params(PIXEL_SIZE_UM)
    params.cell_expansion_radius = 0.0  # nuclei only, as the peers
    runner.run(*run_args(rgb, params, parallel=threads))
    assert runner.is_success(), runner.get_chunk_running_flags()
    return len(runner.get_npy_polygon(kv.PolygonCategory.Nuclei, False,
                                      kv.FloatPolygonRoundPolicy.RoundNearest))


def run_opencv(rgb, threads):
    import cv2
    cv2.setNumThreads(threads)
    h = haematoxylin_od(rgb).reshape(rgb.shape[:2])
    h = cv2.GaussianBlur(h, (0, 0), 1.5 / PIXEL_SIZE_UM)
    h8 = cv2.normalize(h, None, 0, 255, cv2.NORM_MINMAX).astype(np.uint8)
    _, mask = cv2.threshold(h8, 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)
    dist = cv2.distanceTransform(mask, cv2.DIST_L2, 5)
    peaks = ((dist == cv2.dilate(dist, np.ones((7, 7), np.uint8))) & (dist > 2)).astype(np.uint8)
    _, markers = cv2.connectedComponents(peaks)
    markers = markers + 1
    markers[(mask > 0) & (peaks == 0)] = 0
    markers = cv2.watershed(rgb, markers)
    regions = ((markers > 1) & (mask > 0)).astype(np.uint8)
    contours, _ = cv2.findContours(regions, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    min_area = 10.0 / PIXEL_SIZE_UM ** 2
    max_area = 400.0 / PIXEL_SIZE_UM ** 2
    return sum(min_area <= cv2.contourArea(c) <= max_area for c in contours)


def run_skimage(rgb, threads):
    from scipy import ndimage
    from skimage import feature, filters, measure, morphology, segmentation
    h = haematoxylin_od(rgb).reshape(rgb.shape[:2])
    h = filters.gaussian(h, sigma=1.5 / PIXEL_SIZE_UM)
    mask = h > filters.threshold_otsu(h)
    mask = morphology.remove_small_objects(mask, int(10.0 / PIXEL_SIZE_UM ** 2))
    dist = ndimage.distance_transform_edt(mask)
    labels, _ = ndimage.label(mask)
    peaks = feature.peak_local_max(dist, min_distance=3, labels=labels, exclude_border=False)
    markers = np.zeros(mask.shape, np.int32)
    markers[tuple(peaks.T)] = np.arange(1, len(peaks) + 1)
    regions = segmentation.watershed(-dist, markers, mask=mask)
    count = 0
    for region in measure.regionprops(regions):
        if 10.0 / PIXEL_SIZE_UM ** 2 <= region.area <= 400.0 / PIXEL_SIZE_UM ** 2:
            measure.find_contours(np.pad(region.image, 1), 0.5)
            count += 1
    return count


PIPELINES = {"kelvora": run_kelvora, "opencv": run_opencv, "skimage": run_skimage}

Case = collections.namedtuple("Case", "pipeline side threads")
# A case over its rounds: median, least and most seconds; the nuclei found (least and most, equal
# unless a pipeline is not deterministic) and the largest peak resident memory.
Summary = collections.namedtuple("Summary", "median least most count peak_mib")


def case_environment(threads):
    """The environment of a case: numpy's BLAS and OpenMP pools get the case's thread count, so
    that a one-thread peer does not deconvolve on every core."""
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    return env


def one_case(name, side, threads, repeat):
    """Runs one case in this process and prints its figures as JSON. A first run on the untiled
    sample loads the pipeline's modules and whatever it sets up on its first call, which would
    otherwise weigh on a single timed run of a small image."""
    sys.path.insert(0, str(ROOT / "examples"))
    PIPELINES[name](sample_rgb(), threads)
    rgb = tiled_sample(side)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        count = PIPELINES[name](rgb, threads)
        best = min(best, time.perf_counter() - start)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(dict(seconds=best, count=int(count), peak_mib=peak_mib)))


def case_in_process(case, repeat):
    """Runs a case in a process of its own with its thread limits; returns its figures."""
    out = subprocess.run(
        [sys.executable, __file__, "--case", case.pipeline, str(case.side), str(case.threads),
         "--repeat", str(repeat)],
        check=True, capture_output=True, text=True, env=case_environment(case.threads)).stdout
    return json.loads(out.strip().splitlines()[-1])


def all_cases(sizes, threads, peers):
    """Every case, in the order of a single pass: by size, kelvora first, then by thread count.
    scikit-image runs on one thread whatever it is asked, so it has a one-thread case only."""
    return [Case(name, side, count)
            for side in dict.fromkeys(sizes)
            for name in dict.fromkeys(["kelvora"] + list(peers))
            for count in (dict.fromkeys(threads) if name != "skimage" else [1])]


def round_orders(cases, rounds, seed):
    """The order of the cases in each round. One round keeps the single pass's order; more are
    each shuffled, never in the order of the round before, from a generator seeded by `seed`."""
    if rounds == 1:
        return [list(cases)]
    shuffle = random.Random(seed).shuffle
    orders = []
    for _ in range(rounds):
        order = list(cases)
        shuffle(order)
        while len(cases) > 1 and orders and order == orders[-1]:
            shuffle(order)
        orders.append(order)
    return orders


def run_rounds(orders, run_case, progress=None):
    """Runs every round's cases in its order through `run_case(case)`; returns each case's figures,
    one per round in the order of the rounds. `progress(round, case_number, case, figures)` is
    told of each case as it finishes."""
    figures = {}
    for number, order in enumerate(orders, 1):
        for index, case in enumerate(order, 1):
            result = run_case(case)
            figures.setdefault(case, []).append(result)
            if progress:
                progress(number, index, case, result)
    return figures


def summarise(figures):
    """Each case's Summary over its rounds' figures."""
    summaries = {}
    for case, rounds in figures.items():
        seconds = [r["seconds"] for r in rounds]
        counts = [r["count"] for r in rounds]
        summaries[case] = Summary(statistics.median(seconds), min(seconds), max(seconds),
                                  (min(counts), max(counts)), max(r["peak_mib"] for r in rounds))
    return summaries


def peer_ratios(medians):
    """Each peer's median seconds over kelvora's, by (size, threads), for the sizes and thread
    counts where both ran: {(side, threads): {peer: ratio}}."""
    ratios = {}
    for case, seconds in medians.items():
        mine = medians.get(Case("kelvora", case.side, case.threads))
        if case.pipeline != "kelvora" and mine is not None:
            ratios.setdefault((case.side, case.threads), {})[case.pipeline] = seconds / mine
    return ratios


def image_name(side):
    return "{0}x{0}".format(side)


def case_lines(cases, summaries, spread):
    """The table of cases, with the least and most seconds of the rounds when `spread`."""
    columns = ("seconds",) if not spread else ("median", "least", "most")
    head = ("{:<8} {:>11} {:>7}" + " {:>9}" * len(columns) + " {:>8} {:>8} {:>9}").format(
        "pipeline", "image", "threads", *columns, "Mpx/s", "nuclei", "peak MiB")
    lines = [head]
    for case in cases:
        s = summaries[case]
        times = (s.median,) if not spread else (s.median, s.least, s.most)
        count = str(s.count[0]) if s.count[0] == s.count[1] else "{}-{}".format(*s.count)
        lines.append(("{:<8} {:>11} {:>7}" + " {:>9.3f}" * len(times)
                      + " {:>8.1f} {:>8} {:>9.0f}").format(
            case.pipeline, image_name(case.side), case.threads, *times,
            case.side * case.side / s.median / 1e6, count, s.peak_mib))
    return lines


def ratio_lines(ratios, peers):
    """The table of each peer's median over kelvora's, by size and thread count."""
    if not ratios:
        return []
    lines = ["median seconds of each peer over kelvora's (above 1: kelvora is faster)",
             ("{:>11} {:>7}" + " {:>8}" * len(peers)).format("image", "threads", *peers)]
    for side, threads in sorted(ratios):
        row = ratios[(side, threads)]
        cells = ["{:.2f}".format(row[p]) if p in row else "-" for p in peers]
        lines.append(("{:>11} {:>7}" + " {:>8}" * len(peers)).format(
            image_name(side), threads, *cells))
    return lines


def load_average():
    return " ".join("{:.2f}".format(load) for load in os.getloadavg())


def main(argv=None, run_case=case_in_process):
    """The benchmark's command line; `run_case(case, repeat)` measures one case and returns its
    figures (seconds, count, peak_mib)."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2048, 8192])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    parser.add_argument("--peers", nargs="*", default=["opencv", "skimage"])
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of every case, each in a new order (1: one fixed pass)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs per case and round in its process, the best kept")
    parser.add_argument("--seed", type=int, help="seed of the rounds' orders (default: a new one)")
    parser.add_argument("--case", nargs=3, metavar=("PIPELINE", "SIDE", "THREADS"))
    args = parser.parse_args(argv)
    if args.rounds < 1 or args.repeat < 1:
        parser.error("--rounds and --repeat take a count of at least 1")
    if args.case:
        one_case(args.case[0], int(args.case[1]), int(args.case[2]), args.repeat)
        return 0

    peers = list(dict.fromkeys(args.peers))
    cases = all_cases(args.sizes, args.threads, peers)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(10 ** 6)
    orders = round_orders(cases, args.rounds, seed)
    order = "fixed order" if args.rounds == 1 else "shuffled by seed {}".format(seed)
    print("rounds {}, best of {} per case and round, {}".format(args.rounds, args.repeat, order))
    print("load average at the start: {}".format(load_average()), flush=True)
    began = time.monotonic()

    def progress(number, index, case, figures):
        print("[{:5.0f} s] round {}/{}, case {}/{}: {} {} on {} thread{}: {:.3f} s".format(
            time.monotonic() - began, number, len(orders), index, len(cases), case.pipeline,
            image_name(case.side), case.threads, "s" if case.threads != 1 else "",
            figures["seconds"]), file=sys.stderr, flush=True)

    figures = run_rounds(orders, lambda case: run_case(case, args.repeat), progress)
    end_load = load_average()
    summaries = summarise(figures)
    print("\n".join(case_lines(cases, summaries, spread=args.rounds > 1)))
    ratios = ratio_lines(peer_ratios({c: s.median for c, s in summaries.items()}), peers)
    if ratios:
        print()
        print("\n".join(ratios))
    print("load average at the end: {}; wall time {:.0f} s".format(
        end_load, time.monotonic() - began))
    return 0


if __name__ == "__main__":
    sys.exit(main())
