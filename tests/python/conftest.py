"""Shared helpers of the runner tests: run arguments, parameter sets and test images."""

from pathlib import Path

import numpy as np
import pytest

import _C_kelvora as kv

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "data" / "ihc.png"


def make_params(**fields):
    params = kv.WatershedRunningParams()
    for name, value in fields.items():
        setattr(params, name, value)
    return params


def blob_params(**fields):
    """Detection of bright round blobs on a dark single-channel field, in pixels."""
    values = dict(guassian_sigma=2.0, brightness_threshold=30.0, polygon_min_area=10.0,
                  polygon_max_area=2000.0)
    values.update(fields)
    return make_params(**values)


def hdab_params(**fields):
    """Detection on the H-DAB sample, in pixels at its own resolution."""
    values = dict(background_radius=8.0, max_background=2.0, median_radius=1.0,
                  guassian_sigma=1.5, brightness_threshold=0.1, polygon_min_area=10.0,
                  polygon_max_area=400.0, cell_expansion_radius=5.0, merge_all=True,
                  apply_watershed_postprocess=True, smooth_boundaries=True)
    values.update(fields)
    return make_params(**values)


def run_args(image, params=None, color=kv.ImageColorSpace.GrayScale, brightfield=False,
             image_type=kv.ColorImageType.Unspecified,
             stain=kv.StainChoiceType.ImageOPticalDensity, candidate_channel=0,
             downsample=1.0, overlap=25, parallel=4, **extra):
    """The thirteen arguments of run / run_with_async (the last two by their defaults)."""
    args = [image, brightfield, color, image_type, stain, False, candidate_channel,
            blob_params() if params is None else params, downsample, overlap, parallel]
    return args, extra


def run(runner, image, asynchronous=False, **kwargs):
    args, extra = run_args(image, **kwargs)
    (runner.run_with_async if asynchronous else runner.run)(*args, **extra)
    if asynchronous:
        runner.wait()
    return runner


def blob_image(height, width, centres):
    """uint8 single-channel field of 10 with a Gaussian blob of peak 210 around each (x, y)
    centre, in pixel coordinates (pixel (i, j) covers [j, j + 1) x [i, i + 1))."""
    plane = np.zeros((height, width))
    for x, y in centres:
        x0, x1 = max(0, int(x) - 14), min(width, int(x) + 15)
        y0, y1 = max(0, int(y) - 14), min(height, int(y) + 15)
        yy, xx = np.mgrid[y0:y1, x0:x1]
        blob = np.exp(-((xx + 0.5 - x) ** 2 + (yy + 0.5 - y) ** 2) / 32.0)
        plane[y0:y1, x0:x1] = np.maximum(plane[y0:y1, x0:x1], blob)
    return np.round(10 + 200 * plane).astype(np.uint8)


def sample_rgb():
    from PIL import Image
    with Image.open(SAMPLE) as img:
        return np.ascontiguousarray(np.asarray(img.convert("RGB"), dtype=np.uint8))


def log_lines(capfd):
    """The module's records written since the last call, message text only."""
    kv.flush_logger()
    out = capfd.readouterr().out
    return [line.split("] ", 4)[-1] if "] " in line else line for line in out.splitlines()]


@pytest.fixture
def runner():
    r = kv.PyParallelWatershedCellRunner()
    yield r
    r.wait()
