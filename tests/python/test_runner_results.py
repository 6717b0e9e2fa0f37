"""What a run leaves for Python: nuclei and cells found once where they are, on one piece and
across tile borders; polygon, shape and index exports, new or into the caller's arrays; masks;
and the transforms of the stored polygons."""

import functools

import numpy as np
import pytest

import _C_kelvora as kv
from conftest import blob_image, blob_params, hdab_params, log_lines, make_params, run, sample_rgb

E = kv.ErrorCode
NUCLEI, CELL = kv.PolygonCategory.Nuclei, kv.PolygonCategory.Cell
P = kv.FloatPolygonRoundPolicy

# A one-piece image, and a tiled one (3 x 3 tiles of about 1400 pixels grown by 25, borders at
# 1400 and 2800) with blobs across the borders and at a four-tile corner. The first tile cuts
# the blob at (1420.5, 5.5), so it drops its copy; there the cells come in another order than
# their nuclei (both reach the top row, the nuclei do not), so only the record of each cell's
# nucleus takes the right one.
SMALL = (480, 512, [(40.5, 40.5), (100.5, 40.5), (200.5, 200.5), (300.5, 120.5),
                    (60.5, 400.5), (72.5, 403.5), (150.5, 300.5)])
TILED = (4200, 4200, [(300.5, 300.5), (1400.5, 700.5), (700.5, 1400.5), (1400.5, 1400.5),
                      (1393.5, 2000.5), (1408.5, 2010.5), (2800.5, 2800.5), (2100.5, 2100.5),
                      (4190.5, 12.5), (2805.5, 1398.5), (1420.5, 5.5), (1300.5, 7.5)])


def centroid(polygon):
    x, y = polygon[:, 0].astype(np.float64), polygon[:, 1].astype(np.float64)
    cross = x * np.roll(y, -1) - np.roll(x, -1) * y
    area = cross.sum() / 2
    return np.array([((x + np.roll(x, -1)) * cross).sum(), ((y + np.roll(y, -1)) * cross).sum()]) \
        / (6 * area)


def detected(case, cells=0.0, parallel=4):
    height, width, centres = case
    runner = kv.PyParallelWatershedCellRunner()
    run(runner, blob_image(height, width, centres), params=blob_params(cell_expansion_radius=cells),
        parallel=parallel)
    assert runner.is_success()
    return runner, np.array(centres)


@pytest.fixture(scope="module", params=["one piece", "tiled"])
def result(request):
    runner, centres = detected(SMALL if request.param == "one piece" else TILED, cells=4.0)
    yield runner, centres
    runner.wait()


def each_once(polygons, centres, distance):
    """Every centre has exactly one polygon around it, and every polygon a centre."""
    found = np.array([centroid(p) for p in polygons])
    near = np.linalg.norm(found[:, None, :] - centres[None, :, :], axis=2) < distance
    return near.sum(axis=0).tolist() == [1] * len(centres) and near.any(axis=1).all()


def test_every_nucleus_and_cell_once_where_it_is(result):
    runner, centres = result
    nuclei = runner.get_npy_polygon(NUCLEI, False, P.RoundNearest)
    assert len(nuclei) == len(centres) and each_once(nuclei, centres, 2.0)
    # A cell goes with its nucleus: a duplicate nucleus at a tile border takes its cell along.
    cells = runner.get_npy_polygon(CELL, False, P.RoundNearest)
    assert len(cells) == len(centres) and each_once(cells, centres, 3.0)
    assert runner.has_nuclei() and runner.has_cell()
    mask = runner.get_filled_mask(1, NUCLEI)
    assert mask.dtype == np.uint8 and mask.shape == (runner.get_image_height(),
                                                     runner.get_image_width())
    ys, xs = np.nonzero(mask)
    nearest = np.min(np.hypot(xs[:, None] + 0.5 - centres[:, 0], ys[:, None] + 0.5 -
                              centres[:, 1]), axis=1)
    assert nearest.max() < 9 and 40 * len(centres) < mask.sum() < 200 * len(centres)


def test_exports_agree_with_each_other(result):
    runner, _ = result
    n_chunks = runner.get_n_chunks()
    for category in (NUCLEI, CELL):
        polygons = runner.get_npy_polygon(category, False, P.Unknown)  # float32 ignores it
        assert all(p.dtype == np.float32 and p.ndim == 2 and p.shape[1] == 2 for p in polygons)
        shapes = runner.get_polygon_shapes(category)
        assert shapes.dtype == np.uint64 and shapes.tolist() == [len(p) for p in polygons]
        by_chunk = [p for k in range(n_chunks)
                    for p in runner.get_chunk_npy_polygon(k, category, False, P.RoundNearest)]
        assert len(by_chunk) == len(polygons)
        assert all(np.array_equal(a, b) for a, b in zip(by_chunk, polygons))
        chunk_shapes = [runner.get_chunk_polygon_shapes(k, category) for k in range(n_chunks)]
        assert np.concatenate(chunk_shapes).tolist() == shapes.tolist()
        # The direct form writes the same into arrays sized from the shapes.
        arrays = [np.full((int(n), 2), -1, np.float32) for n in shapes]
        assert runner.get_npy_polygon_directly(arrays, category, False, P.RoundNearest)
        assert all(np.array_equal(a, b) for a, b in zip(arrays, polygons))
        chunk_arrays = [np.zeros((int(n), 2), np.int32) for n in chunk_shapes[-1]]
        assert runner.get_chunk_npy_polygon_directly(chunk_arrays, n_chunks - 1, category, True,
                                                     P.RoundLower)
    for missing in (runner.get_chunk_polygon_shapes(n_chunks, NUCLEI),
                    runner.get_chunk_alive_polygon_indexes(n_chunks)):
        assert missing.dtype == np.uint64 and missing.shape == (0,)
    assert runner.get_chunk_npy_polygon(n_chunks, NUCLEI, False, P.RoundNearest) == []


def test_alive_indexes(result):
    runner, _ = result
    n_chunks = runner.get_n_chunks()
    alive = runner.get_alive_polygon_indexes()
    per_chunk = [runner.get_chunk_alive_polygon_indexes(k) for k in range(n_chunks)]
    assert alive.dtype == np.uint64 and np.concatenate(per_chunk).tolist() == alive.tolist()
    for k, indexes in enumerate(per_chunk):
        size = runner.get_polygon_size_by_chunk(k, NUCLEI)
        assert indexes.tolist() == sorted(set(indexes.tolist())) and all(i < size for i in indexes)
    total = sum(runner.get_polygon_size_by_chunk(k, NUCLEI) for k in range(n_chunks))
    if n_chunks == 1:  # one piece: every nucleus is alive
        assert alive.tolist() == list(range(total))
    else:  # tiled: the duplicates found by two tiles are not
        assert len(alive) == len(runner.get_npy_polygon(NUCLEI, False, P.RoundNearest)) < total


def lattice_image(height, width, origin, step=128, sigma=22.0):
    """uint8 field of 20 with a Gaussian blob of peak 200 in every step x step cell, centred on
    the pixels (origin + k * step) of both axes, origin given as (row, column)."""
    def profile(n, centre):
        d = (np.arange(n) - centre + step / 2) % step - step / 2
        return np.exp(-d ** 2 / (2 * sigma ** 2))
    plane = np.outer(profile(height, origin[0]), profile(width, origin[1]))
    return np.round(20 + 200 * plane).astype(np.uint8)


@pytest.fixture(scope="module")
def lattice():
    # 3 x 3 tiles with cores of 1366 rows: from an overlap of 668 on, the middle row's inner
    # strip (1366 less twice the overlap) is shorter than the nuclei of the blob row at 2064,
    # which leave it at the top and the bottom; the tile below holds a cut copy of each.
    # Transposed, the same holds for the middle column and the tile on its right.
    return lattice_image(4097, 4200, (2064, 2100))


@pytest.mark.parametrize("transposed", [False, True], ids=["rows", "columns"])
@pytest.mark.parametrize("overlap", [668, 683])
def test_nucleus_beyond_both_sides_of_the_inner_strip_kept_once(lattice, overlap, transposed):
    image = np.ascontiguousarray(lattice.T) if transposed else lattice
    runner = run(kv.PyParallelWatershedCellRunner(), image,
                 params=blob_params(guassian_sigma=5.0, polygon_max_area=40000.0),
                 image_type=kv.ColorImageType.Fluorescence, overlap=overlap, parallel=8)
    assert runner.is_success() and (runner.get_x_chunks(), runner.get_y_chunks()) == (3, 3)
    found = np.array([centroid(p) for p in runner.get_npy_polygon(NUCLEI, False, P.RoundNearest)])
    # Each nucleus by the blob cell its centroid falls in (a cut copy lies well within it):
    # every one of the 32 x 33 blobs, none twice.
    origin = np.array([2100.5, 2064.5])[::-1 if transposed else 1]
    cells, counts = np.unique(np.round((found - origin) / 128).astype(int), axis=0,
                              return_counts=True)
    assert cells[counts > 1].tolist() == [] and len(cells) == 32 * 33


def reference_round(values, policy):
    """The int32 of float32 coordinates by a policy, computed in single precision."""
    values = values.astype(np.float32)
    if policy == P.RoundUpper:
        return np.ceil(values).astype(np.int32)
    if policy == P.RoundLower:
        return np.trunc(values).astype(np.int32)
    return np.trunc(values + np.float32(0.5)).astype(np.int32)


@pytest.mark.parametrize("policy", [P.RoundUpper, P.RoundLower, P.RoundNearest])
def test_int32_exports_round_by_policy(result, policy):
    runner, _ = result
    floats = runner.get_npy_polygon(NUCLEI, False, policy)
    ints = runner.get_npy_polygon(NUCLEI, True, policy)
    assert len(ints) == len(floats)
    for i, f in zip(ints, floats):
        assert i.dtype == np.int32 and np.array_equal(i, reference_round(f, policy))
    arrays = [np.zeros_like(i) for i in ints]
    assert runner.get_npy_polygon_directly(arrays, NUCLEI, True, policy)
    assert all(np.array_equal(a, i) for a, i in zip(arrays, ints))
    assert runner.get_npy_polygon(NUCLEI, True, P.Unknown) == []


def direct_cases(shapes):
    """(name, arrays, convert_to_i32, policy, check_npy) that a direct export refuses."""
    def floats(extra=0, dtype=np.float32):
        return [np.zeros((int(n) + extra, 2), dtype) for n in shapes]

    def readonly():
        arrays = floats()
        arrays[-1].flags.writeable = False
        return arrays

    def strided():
        arrays = floats()
        arrays[0] = np.zeros((int(shapes[0]), 4), np.float32)[:, ::2]
        return arrays

    def wrong_shape():
        arrays = floats()
        arrays[0] = np.zeros((int(shapes[0]), 3), np.float32)
        return arrays

    return [
        ("one array short", floats()[:-1], False, P.RoundNearest, True),
        ("a (n, 3) array", wrong_shape(), False, P.RoundNearest, True),
        ("int32 for float32", floats(dtype=np.int32), False, P.RoundNearest, True),
        ("float32 for int32", floats(), True, P.RoundNearest, True),
        ("read-only", readonly(), False, P.RoundNearest, False),
        ("not contiguous", strided(), False, P.RoundNearest, False),
        ("too small", floats(-1), False, P.RoundNearest, False),
        ("unknown policy", floats(dtype=np.int32), True, P.Unknown, True),
    ]


def test_direct_exports_refuse_and_leave_the_arrays_untouched(result):
    runner, _ = result
    shapes = runner.get_polygon_shapes(NUCLEI)
    for name, arrays, to_i32, policy, check in direct_cases(shapes):
        before = [a.copy() for a in arrays]
        assert not runner.get_npy_polygon_directly(arrays, NUCLEI, to_i32, policy, check), name
        assert all(np.array_equal(a, b) for a, b in zip(arrays, before)), name
    # check_npy=False skips only the dtype and shape test: larger int32 blocks take the
    # float32 rows' bits in one piece; a tiled float32 export still wants float32 arrays.
    arrays = [np.zeros((int(n) + 1, 2), np.int32) for n in shapes]
    written = runner.get_npy_polygon_directly(arrays, NUCLEI, False, P.RoundNearest, False)
    assert written == (runner.get_n_chunks() == 1)
    if written:
        floats = runner.get_npy_polygon(NUCLEI, False, P.RoundNearest)
        assert all(np.array_equal(a[:-1].view(np.float32), f) for a, f in zip(arrays, floats))


def test_direct_mask(result, capfd):
    runner, _ = result
    height, width = runner.get_image_height(), runner.get_image_width()
    expected = runner.get_filled_mask(255, NUCLEI)
    mask = np.full((height, width), 255, np.uint8)
    assert runner.get_filled_mask_directly(mask, 0, True, NUCLEI, P.RoundNearest)
    assert np.array_equal(mask, np.where(expected == 255, 0, 255))
    assert runner.get_filled_mask_directly(mask, 300, False, NUCLEI, P.RoundNearest)
    assert np.array_equal(mask, expected)
    assert "the fill value must be in [0,255],but got 300,we will set it to 255" in \
        log_lines(capfd)
    # Another shape: the whole mask is cleared and painted over its own extent.
    larger = np.full((height + 7, width + 5), 9, np.uint8)
    assert runner.get_filled_mask_directly(larger, 255, False, NUCLEI, P.RoundNearest)
    assert np.array_equal(larger[:height, :width], expected)
    assert (larger[height:] == 0).all() and (larger[:, width:] == 0).all()
    shorter = np.full((50, width), 9, np.uint8)
    assert runner.get_filled_mask_directly(shorter, 255, False, NUCLEI, P.RoundNearest)
    assert np.array_equal(shorter, expected[:50])
    assert ("the shape of mask is (50,{0}) which mismatch with last running image's shape "
            "({1},{0}),maybe you invoke some transform funcs!be sure the given shape not less "
            "than the polygon coordinates,we will not check this!".format(width, height)
            in log_lines(capfd))
    # Unknown rounds as RoundUpper.
    upper = runner.get_filled_mask(255, NUCLEI, P.RoundUpper)
    assert np.array_equal(runner.get_filled_mask(255, NUCLEI, P.Unknown), upper)
    readonly = np.zeros((height, width), np.uint8)
    readonly.flags.writeable = False
    refused = [
        (np.zeros((height, width), np.float32), "the mask's dtype not equal to uint8..."),
        (np.zeros((height, width, 1), np.uint8), "the mask should be 2-d array,but got 3"),
        (readonly, "the mask must be a writeable C-contiguous array,we will not write it!"),
        (np.zeros((height, 2 * width), np.uint8)[:, ::2],
         "the mask must be a writeable C-contiguous array,we will not write it!"),
    ]
    for array, record in refused:
        before = array.copy()
        assert not runner.get_filled_mask_directly(array, 255, False, NUCLEI, P.RoundNearest)
        assert np.array_equal(array, before) and record in log_lines(capfd)


def sample_at(tiled, factor):
    """The sample detected with smoothing at a downsample factor. Tiled: a white field just past
    the one-piece size with the sample 2 x 2 times over the first tile's corner, so that its
    nuclei come from four tiles."""
    image = sample_rgb()
    if tiled:
        field = np.full((4097, 4097, 3), 255, np.uint8)
        field[800:1824, 800:1824] = np.tile(image, (2, 2, 1))
        image = field
    params = make_params(background_radius=16.0, max_background=2.0, median_radius=2.0,
                         guassian_sigma=3.0, brightness_threshold=0.1, polygon_min_area=40.0,
                         polygon_max_area=1600.0, cell_expansion_radius=10.0,
                         smooth_boundaries=True)
    runner = run(kv.PyParallelWatershedCellRunner(), image, params=params,
                 color=kv.ImageColorSpace.RGB, brightfield=True,
                 image_type=kv.ColorImageType.BrightfieldHAndDAB,
                 stain=kv.StainChoiceType.ImageHematoxylin, downsample=factor)
    assert runner.is_success() and (runner.get_n_chunks() > 1) == tiled
    return runner


@functools.lru_cache(maxsize=None)
def at_factor_one(tiled):
    """Nuclei found, and the pixels of the nucleus and cell masks, at the full resolution."""
    runner = sample_at(tiled, 1.0)
    return (len(runner.get_polygon_shapes(NUCLEI)),
            {c: np.count_nonzero(runner.get_filled_mask(255, c)) for c in (NUCLEI, CELL)})


@pytest.mark.parametrize("factor", [10.0, 3.4e38])
@pytest.mark.parametrize("tiled", [False, True], ids=["one piece", "tiled"])
def test_coarse_factors_keep_an_outline_for_every_nucleus_and_cell(tiled, factor):
    # Every height of most outlines lies within a coarse factor's tolerance: they used to
    # simplify away to no vertex while their nuclei counted as found, and painted no mask.
    runner = sample_at(tiled, factor)
    nuclei, mask_pixels = at_factor_one(tiled)
    for category in (NUCLEI, CELL):
        shapes = runner.get_polygon_shapes(category)
        assert len(shapes) > 100 and (shapes >= 3).all(), category
        polygons = runner.get_npy_polygon(category, False, P.RoundNearest)
        assert [p.shape for p in polygons] == [(n, 2) for n in shapes]
        assert all(np.isfinite(p).all() for p in polygons)
        mask = runner.get_filled_mask(255, category)
        assert np.count_nonzero(mask) > mask_pixels[category] / 3
    if not tiled:  # the same regions pass the filters at every factor
        assert len(runner.get_polygon_shapes(NUCLEI)) == nuclei


def test_masks_and_exports_without_results(capfd):
    runner, _ = detected(SMALL)  # no cells
    assert runner.get_filled_mask(1, CELL).shape == (0,)
    assert not runner.get_filled_mask_directly(np.zeros((480, 512), np.uint8), 1, False, CELL,
                                               P.RoundNearest)
    assert runner.get_npy_polygon(CELL, False, P.RoundNearest) == []
    assert runner.get_polygon_shapes(CELL).shape == (0,)
    lines = log_lines(capfd)
    assert "maybe forget run?" in lines
    assert "there is not any detected polygons,maybe forget run or already release it?" in lines
    assert "maybe not specify cell expansion radius > 0.0?" in lines
    assert ("func [std::vector<pybind11::array> telv::segmentation::python::"
            "PyParallelWatershedCellRunner::get_npy_polygon(") in "\n".join(lines)
    fresh = kv.PyParallelWatershedCellRunner()
    assert fresh.get_filled_mask(1, NUCLEI).shape == (0,)
    assert not fresh.get_filled_mask_directly(np.zeros((4, 4), np.uint8), 1, False, NUCLEI,
                                              P.RoundNearest)
    assert fresh.get_alive_polygon_indexes().shape == (0,)
    lines = log_lines(capfd)
    assert "the image is empty,just return an empty mask!" in lines
    assert "maybe forget run with image?" in lines


def test_transforms_move_every_stored_vertex(capfd):
    runner, _ = detected(SMALL, cells=4.0)

    def vertices(category=NUCLEI):
        return np.concatenate(runner.get_npy_polygon(category, False, P.RoundNearest))

    nuclei, cells = vertices(), vertices(CELL)
    for refused in ((-1, 5), (3, -2)):
        runner.apply_transilation(*refused)
        assert np.array_equal(vertices(), nuclei)
    assert "the given offset_x:-1 offset_y:5 is negative which is not expected!" in \
        log_lines(capfd)
    runner.apply_transilation(10, 0)
    assert np.array_equal(vertices(), nuclei + np.float32([10, 0]))
    assert np.array_equal(vertices(CELL), cells + np.float32([10, 0]))
    for refused in (0.0, -2.0, float("nan"), float("inf")):
        runner.apply_scale(refused)
    assert np.array_equal(vertices(), nuclei + np.float32([10, 0]))
    assert "invalid scale value nan" in log_lines(capfd)
    runner.apply_scale(2)
    runner.apply_scale(0.5)
    runner.apply_scale(6)
    assert np.array_equal(vertices(), (nuclei + np.float32([10, 0])) * np.float32(6))
    lines = log_lines(capfd)
    assert "the scale value 0.5 should be greater > 1.0" in lines
    assert "the scale value 6 maybe to large?" in lines
    # A moved result is painted over a mask as large as it needs, beyond the image's extent.
    moved = runner.get_filled_mask(1, NUCLEI)
    larger = np.zeros((6 * 480, 6 * (512 + 10)), np.uint8)
    assert runner.get_filled_mask_directly(larger, 1, True, NUCLEI, P.RoundNearest)
    assert np.array_equal(larger[:480, :512], moved)
    assert np.count_nonzero(larger[480:]) > np.count_nonzero(moved)
    # Beyond the int32 range the rounded vertices saturate.
    runner.apply_scale(3e9)
    ints = np.concatenate(runner.get_npy_polygon(NUCLEI, True, P.RoundNearest))
    assert (ints == np.iinfo(np.int32).max).all()


def test_scales_whose_products_leave_float_range_are_refused(capfd):
    runner, _ = detected(SMALL, cells=4.0)

    def vertices():
        return [np.concatenate(runner.get_npy_polygon(category, False, P.RoundNearest))
                for category in (NUCLEI, CELL)]

    stored = vertices()
    largest = max(np.abs(v).max() for v in stored)
    # The largest scale whose product with every stored coordinate stays a finite float: a float
    # product is exact in double, so numpy's float32 product rounds it as the runner's does.
    with np.errstate(over="ignore"):
        safe = np.float32(np.finfo(np.float32).max / largest)
        while np.isinf(largest * safe):
            safe = np.nextafter(safe, np.float32(0))
        while np.isfinite(largest * np.nextafter(safe, np.float32(np.inf))):
            safe = np.nextafter(safe, np.float32(np.inf))
    log_lines(capfd)
    for refused in (3.4e38, np.nextafter(safe, np.float32(np.inf))):
        runner.apply_scale(float(refused))
        assert all(map(np.array_equal, vertices(), stored))
    lines = log_lines(capfd)
    assert "invalid scale value 3.4e+38" in lines
    assert sum(line.startswith("invalid scale value ") for line in lines) == 2
    runner.apply_scale(float(safe))
    scaled = vertices()
    assert all(np.array_equal(v, s * safe) for v, s in zip(scaled, stored))
    assert all(np.isfinite(v).all() for v in scaled)
    assert max(np.abs(v).max() for v in scaled) == largest * safe


def test_sample_image_sync_async_and_threads():
    image = sample_rgb()
    args = dict(params=hdab_params(), color=kv.ImageColorSpace.RGB, brightfield=True,
                image_type=kv.ColorImageType.BrightfieldHAndDAB,
                stain=kv.StainChoiceType.ImageHematoxylin)
    runner = run(kv.PyParallelWatershedCellRunner(), image, **args)
    assert runner.is_success()
    nuclei = runner.get_npy_polygon(NUCLEI, False, P.RoundNearest)
    cells = runner.get_npy_polygon(CELL, False, P.RoundNearest)
    assert 200 < len(nuclei) < 1000 and len(cells) >= len(nuclei)
    assert all(np.isfinite(p).all() for p in nuclei + cells)
    coverage = np.count_nonzero(runner.get_filled_mask(255, NUCLEI)) / image.shape[0] ** 2
    assert 0.05 < coverage < 0.5
    for asynchronous, parallel in ((True, 4), (True, 1), (False, 1)):
        again = run(kv.PyParallelWatershedCellRunner(), image, asynchronous=asynchronous,
                    parallel=parallel, **args)
        same = again.get_npy_polygon(NUCLEI, False, P.RoundNearest)
        assert len(same) == len(nuclei) and all(map(np.array_equal, same, nuclei))


CROP_ARGS = dict(color=kv.ImageColorSpace.RGB, brightfield=True,
                 image_type=kv.ColorImageType.BrightfieldHAndDAB,
                 stain=kv.StainChoiceType.ImageHematoxylin)


def sample_crop():
    return np.ascontiguousarray(sample_rgb()[:200, :200])


@pytest.mark.parametrize("field, radius, text", [
    ("background_radius", 1e6, "1000000"), ("background_radius", float("inf"), "inf"),
    ("background_radius", float("nan"), "nan"), ("median_radius", float("inf"), "inf"),
    ("median_radius", float("nan"), "nan")])
def test_rank_filter_radii_the_filters_refuse(field, radius, text, capfd):
    # Before, the estimate kept the unfiltered plane as the background for a radius the filters
    # could not take, so the tile minus its background was empty; and a NaN radius turned its
    # step off as 0 does. Both passed as a success.
    log_lines(capfd)
    runner = run(kv.PyParallelWatershedCellRunner(), sample_crop(),
                 params=hdab_params(**{field: radius}), **CROP_ARGS)
    assert runner.get_chunk_running_flags() == [E.InvalidRankFilterRandius]
    assert not runner.is_success() and runner.get_polygon_shapes(NUCLEI).size == 0
    assert f"got invalid radius {text} for rank filter..." in log_lines(capfd)


def test_background_radius_reaching_across_the_tile():
    crop = sample_crop()
    # A radius whose disc reaches across the crop gives what every such radius gives, 23200
    # (beyond the filters' line cache) as 300, and costs no more.
    found = []
    for radius in (300.0, 23200.0):
        runner = run(kv.PyParallelWatershedCellRunner(), crop,
                     params=hdab_params(background_radius=radius), **CROP_ARGS)
        assert runner.is_success(), radius
        found.append(runner.get_npy_polygon(NUCLEI, False, P.RoundNearest))
    assert len(found[0]) > 10 and len(found[1]) == len(found[0])
    assert all(map(np.array_equal, found[0], found[1]))


def test_infinite_area_bounds():
    # An infinite minimum is a bound no region reaches, as 1e39 is; it used to be read as no
    # bound and kept every region the maximum let through. An infinite maximum is no bound.
    def nuclei(**bounds):
        runner = run(kv.PyParallelWatershedCellRunner(), sample_crop(),
                     params=hdab_params(**bounds), **CROP_ARGS)
        assert runner.is_success()
        return runner.get_npy_polygon(NUCLEI, False, P.RoundNearest)

    inf = float("inf")
    assert nuclei(polygon_min_area=inf) == [] and nuclei(polygon_min_area=1e39) == []
    assert nuclei(polygon_min_area=inf, polygon_max_area=inf) == []
    bounded, unbounded = nuclei(polygon_max_area=1e30), nuclei(polygon_max_area=inf)
    assert len(bounded) > 10 and len(unbounded) == len(bounded)
    assert all(map(np.array_equal, unbounded, bounded))
