"""What a run refuses before detecting anything: the colour space, the numpy image and the
downsample factor, each with its one status code, its record, and the one-tile failure result it
leaves."""

import numpy as np
import pytest

import _C_kelvora as kv
from conftest import blob_image, blob_params, log_lines, run

E = kv.ErrorCode
BASE = np.zeros((64, 48, 3), np.uint8)


def huge_rows():
    # calloc'd and never touched: more rows than int32 without using the memory.
    return np.zeros((2 ** 31 + 1, 1), np.uint8)


# (image factory, colour space, expected code, the record that says why)
REFUSALS = [
    (lambda: BASE.astype(np.float32), kv.ImageColorSpace.RGB, E.InvalidDtype,
     "the dtype only accept uint8,but give others?"),
    (lambda: BASE.astype(np.int8), kv.ImageColorSpace.RGB, E.InvalidDtype,
     "the dtype only accept uint8,but give others?"),
    (lambda: np.zeros(16, np.uint8), kv.ImageColorSpace.GrayScale, E.InvalidMatDimension,
     "only support 2d/3d array!"),
    (lambda: np.zeros((4, 4, 3, 1), np.uint8), kv.ImageColorSpace.RGB, E.InvalidMatDimension,
     "only support 2d/3d array!"),
    (lambda: np.asfortranarray(BASE), kv.ImageColorSpace.RGB, E.UnexpectedMatLayout,
     "Could not convert non-contiguous Numpy Array.Please use numpy.ascontiguousarray to "
     "avoid this!"),
    (lambda: BASE[:, ::2], kv.ImageColorSpace.RGB, E.UnexpectedMatLayout,
     "Could not convert non-contiguous Numpy Array.Please use numpy.ascontiguousarray to "
     "avoid this!"),
    (lambda: np.zeros((0, 5), np.uint8), kv.ImageColorSpace.GrayScale, E.InvalidMatShape,
     "not support none positive dimensions..."),
    (lambda: np.zeros((5, 0, 3), np.uint8), kv.ImageColorSpace.RGB, E.InvalidMatShape,
     "not support none positive dimensions..."),
    (lambda: np.zeros((5, 5, 0), np.uint8), kv.ImageColorSpace.RGB, E.ConvertNumpyError,
     "fail to binding the numpy array's ptr to our image!"),
    (huge_rows, kv.ImageColorSpace.GrayScale, E.ExceedMaxSupportedSize,
     "the dimension 0 of the array is 2147483649,larger than 2147483647"),
    (lambda: BASE, kv.ImageColorSpace.HSV, E.NotSupportedColorSpace,
     "given color space type is not supported!"),
    (lambda: np.zeros(3, np.float64), kv.ImageColorSpace.Other, E.NotSupportedColorSpace,
     "given color space type is not supported!"),
]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["run", "run_with_async"])
@pytest.mark.parametrize("make, color, code, record", REFUSALS,
                         ids=[r[2].name + "-" + str(i) for i, r in enumerate(REFUSALS)])
def test_refused_input_leaves_one_status(runner, capfd, make, color, code, record,
                                         asynchronous):
    run(runner, make(), asynchronous=asynchronous, color=color)
    assert record in log_lines(capfd)
    assert runner.get_chunk_running_flags() == [code]
    assert runner.is_finished() and not runner.is_success()
    assert (runner.get_x_chunks(), runner.get_y_chunks(), runner.get_n_chunks()) == (1, 1, 1)
    info = runner.get_chunk_info(0)
    assert [info.chunk_idx, info.xi, info.yi, info.x1, info.y1, info.rw, info.rh] == [0] * 7
    assert runner.get_failed_chunks() == [0] and runner.get_finished_chunks() == [0]
    assert runner.get_successful_chunks() == [] and runner.get_cancelled_chunks() == []
    assert runner.has_nuclei() and not runner.has_cell()
    assert runner.get_npy_polygon(kv.PolygonCategory.Nuclei, False,
                                  kv.FloatPolygonRoundPolicy.RoundNearest) == []


def test_accepted_layouts_borrow_without_a_copy(runner, capfd):
    readonly = np.zeros((40, 30), np.uint8)
    readonly.flags.writeable = False
    contiguous = np.ascontiguousarray(np.asfortranarray(BASE))
    for image, color in ((readonly, kv.ImageColorSpace.GrayScale),
                         (contiguous, kv.ImageColorSpace.RGB)):
        run(runner, image, color=color)
        assert runner.get_chunk_running_flags() == [E.Ok]
        address = image.__array_interface__["data"][0]
        assert ("we will borrow the array's pointer 0x{:x} from numpy,make sure it is always in "
                "lifetime before we finish!".format(address)) in log_lines(capfd)
        assert (runner.get_image_height(), runner.get_image_width()) == image.shape[:2]


def test_refusal_with_cells_leaves_an_empty_cell_list(runner):
    run(runner, BASE.astype(np.int16), color=kv.ImageColorSpace.RGB,
        params=kv.WatershedRunningParams())
    assert not runner.has_cell()
    params = kv.WatershedRunningParams()
    params.cell_expansion_radius = 4.0
    run(runner, BASE.astype(np.int16), color=kv.ImageColorSpace.RGB, params=params)
    assert runner.has_cell() and runner.get_polygon_size_by_chunk(0, kv.PolygonCategory.Cell) == 0


# Smoothed outlines and cells: the factor sets the smoothing's tolerance.
BLOBS = blob_image(256, 256, [(40.5, 40.5), (100.5, 40.5), (200.5, 200.5)])
SMOOTHED = blob_params(smooth_boundaries=True, cell_expansion_radius=4.0)
TILED = np.zeros((4096, 4097), np.uint8)


# Half the factor, in float, is the smoothing's tolerance: without a finite float value it would
# cut every outline down to a triangle (or, at -inf, leave it unsimplified), and the run would
# pass with outlines no factor gives. 1e39 is finite in double and infinite once narrowed.
@pytest.mark.parametrize("asynchronous", [False, True], ids=["run", "run_with_async"])
@pytest.mark.parametrize("image", [BLOBS, TILED], ids=["one piece", "tiled"])
@pytest.mark.parametrize("factor, text", [(float("nan"), "nan"), (float("inf"), "inf"),
                                          (float("-inf"), "-inf"), (1e39, "1e+39")])
def test_downsample_factors_without_a_finite_float_are_refused(runner, capfd, image, factor,
                                                               text, asynchronous):
    log_lines(capfd)
    run(runner, image, asynchronous=asynchronous, params=SMOOTHED, downsample=factor)
    lines = log_lines(capfd)
    record = ("the downsample factor {} is not finite in single precision,the run is "
              "refused".format(text))
    assert lines.count(record) == 1
    assert runner.get_chunk_running_flags() == [E.ExceedMaxSupportedSize]
    assert runner.is_finished() and not runner.is_success()
    assert (runner.get_x_chunks(), runner.get_y_chunks(), runner.get_n_chunks()) == (1, 1, 1)
    for category in (kv.PolygonCategory.Nuclei, kv.PolygonCategory.Cell):
        assert runner.get_npy_polygon(category, False,
                                      kv.FloatPolygonRoundPolicy.RoundNearest) == []


@pytest.mark.parametrize("asynchronous", [False, True], ids=["run", "run_with_async"])
@pytest.mark.parametrize("factor", [0.0, -1.0, 0.5, 1.0, 2.0])
def test_zero_negative_and_small_downsample_factors_keep_their_outlines(runner, factor,
                                                                       asynchronous):
    run(runner, BLOBS, asynchronous=asynchronous, params=SMOOTHED, downsample=factor)
    assert runner.get_chunk_running_flags() == [E.Ok] and runner.is_success()
    for category in (kv.PolygonCategory.Nuclei, kv.PolygonCategory.Cell):
        polygons = runner.get_npy_polygon(category, False,
                                          kv.FloatPolygonRoundPolicy.RoundNearest)
        assert len(polygons) == 3 and all(len(p) >= 3 for p in polygons)
