"""Whole detection runs from Python: kelvora's runner against the nucleus pipelines a user would
otherwise write with OpenCV and with scikit-image, on the sample H-DAB image tiled to each size.

Every case runs in a process of its own, so that its peak memory is its own. Prints one line per
case: seconds (best of --repeat), megapixels per second, nuclei found and peak resident memory.

Usage: scripts/bench [--sizes 2048 8192] [--threads 1 8] [--peers opencv skimage]
"""

import argparse
import json
import os
import resource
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


def tiled_sample(side):
    from PIL import Image
    with Image.open(SAMPLE) as img:
        tile = np.asarray(img.convert("RGB"), dtype=np.uint8)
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
    sys.path.insert(0, str(ROOT / "examples"))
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


def case_environment(threads):
    """The environment of a case: numpy's BLAS and OpenMP pools get the case's thread count, so
    that a one-thread peer does not deconvolve on every core."""
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    return env


PIPELINES = {"kelvora": run_kelvora, "opencv": run_opencv, "skimage": run_skimage}


def one_case(name, side, threads, repeat):
    """Runs one case in this process and prints its figures as JSON."""
    rgb = tiled_sample(side)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        count = PIPELINES[name](rgb, threads)
        best = min(best, time.perf_counter() - start)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(dict(seconds=best, count=int(count), peak_mib=peak_mib)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2048, 8192])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    parser.add_argument("--peers", nargs="*", default=["opencv", "skimage"])
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--case", nargs=3, metavar=("PIPELINE", "SIDE", "THREADS"))
    args = parser.parse_args()
    if args.case:
        one_case(args.case[0], int(args.case[1]), int(args.case[2]), args.repeat)
        return 0
    print("{:<8} {:>11} {:>7} {:>9} {:>8} {:>8} {:>9}".format(
        "pipeline", "image", "threads", "seconds", "Mpx/s", "nuclei", "peak MiB"))
    for side in args.sizes:
        for name in ["kelvora"] + list(args.peers):
            # scikit-image runs on one thread whatever it is asked.
            for threads in (args.threads if name != "skimage" else [1]):
                out = subprocess.run(
                    [sys.executable, __file__, "--case", name, str(side), str(threads),
                     "--repeat", str(args.repeat)],
                    check=True, capture_output=True, text=True,
                    env=case_environment(threads)).stdout
                figures = json.loads(out.strip().splitlines()[-1])
                print("{:<8} {:>11} {:>7} {:>9.3f} {:>8.1f} {:>8} {:>9.0f}".format(
                    name, "{0}x{0}".format(side), threads, figures["seconds"],
                    side * side / figures["seconds"] / 1e6, figures["count"],
                    figures["peak_mib"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
