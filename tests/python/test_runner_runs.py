"""Runs as a caller drives them: the two roads and their layouts, set-up failures, cancelling,
waiting, clearing, asynchronous runs over arrays the caller dropped, what a runner refuses
while a run is in progress, and image finalizers that call the runner back."""

import gc
import os
import threading
import time
import weakref

import numpy as np
import pytest

import _C_kelvora as kv
from conftest import blob_image, log_lines, run, run_args

E = kv.ErrorCode
NUCLEI = kv.PolygonCategory.Nuclei
NEAREST = kv.FloatPolygonRoundPolicy.RoundNearest
TILED = np.zeros((4096, 4097), np.uint8)  # the smallest image that runs in tiles: 3 x 2


def chunk_info(runner, index):
    info = runner.get_chunk_info(index)
    return (info.chunk_idx, info.xi, info.yi, info.x1, info.y1, info.rw, info.rh)


def test_fresh_runner(runner, capfd):
    assert not runner.is_finished() and runner.is_success()
    assert not runner.has_nuclei() and not runner.has_cell()
    assert (runner.get_n_chunks(), runner.get_image_height(), runner.get_image_width()) == (0, 0, 0)
    assert chunk_info(runner, 0) == (0,) * 7
    assert runner.get_chunk_running_flags() == [] and runner.get_successful_chunks() == []
    assert runner.get_polygon_size_by_chunk(0, NUCLEI) == 0
    runner.wait()
    lines = log_lines(capfd)
    assert "out of range,the chunk_index 0 greater equal than polygon chunks" in lines
    assert "there is not any async task,so no need to wait!" in lines


def test_one_piece_road(runner, capfd):
    run(runner, np.zeros((1000, 800), np.uint8), overlap=0)  # the overlap is not used here
    assert runner.get_chunk_running_flags() == [E.Ok] and runner.is_success()
    assert (runner.get_x_chunks(), runner.get_y_chunks(), runner.get_n_chunks()) == (1, 1, 1)
    assert chunk_info(runner, 0) == (0, 0, 0, 0, 0, 800, 1000)
    assert chunk_info(runner, 1) == (0,) * 7
    assert runner.has_nuclei() and not runner.has_cell()
    assert ("the image shape:(1000 x 800) is less than (4096 x 4096),so we will run it with "
            "single thread...") in log_lines(capfd)


def test_largest_one_piece_and_smallest_tiled_image(runner, capfd):
    run(runner, np.zeros((4096, 4096), np.uint8), parallel=2)
    assert runner.get_n_chunks() == 1
    assert ("the image shape:(4096 x 4096) is less than (4096 x 4096),so we will run it with "
            "single thread...") in log_lines(capfd)
    run(runner, np.zeros((4096, 4097), np.uint8), parallel=16)
    assert (runner.get_x_chunks(), runner.get_y_chunks()) == (3, 2)
    assert runner.get_chunk_running_flags() == [E.Ok] * 6
    # min(tiles, parallel, hardware threads); the hardware count is the online processors or,
    # with some C libraries, those this process may run on.
    counted = [line for line in log_lines(capfd) if line.startswith("run tasks with ")]
    assert counted in (["run tasks with {} threads".format(min(6, n))]
                       for n in (os.cpu_count(), len(os.sched_getaffinity(0))))
    # Tiles row by row; each grown by the overlap and clipped to the image.
    rects = [chunk_info(runner, k) for k in range(6)]
    assert [(r[1], r[2]) for r in rects] == [(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1)]
    assert all(r[0] == k for k, r in enumerate(rects))
    assert rects[0][3:5] == (0, 0) and rects[4][3] > 0 and rects[4][4] > 0
    assert max(r[3] + r[5] for r in rects) == 4097 and max(r[4] + r[6] for r in rects) == 4096
    assert chunk_info(runner, 6) == (0,) * 7


# Set-up failures of the tiled road: one status each.
SETUP_FAILURES = [
    (dict(parallel=0), [E.InitializeChunkResourceError]),
    (dict(overlap=0), [E.InvalidTileError]),
    (dict(overlap=5000), [E.InvalidTileError]),
    (dict(candidate_channel=-1), [E.InvalidMatChannel] * 6),
    (dict(candidate_channel=1), [E.InvalidMatChannel] * 6),
]


@pytest.mark.parametrize("kwargs, statuses", SETUP_FAILURES)
def test_tiled_setup_failures(runner, kwargs, statuses):
    run(runner, TILED, **kwargs)
    assert runner.get_chunk_running_flags() == statuses
    assert runner.is_finished() and not runner.is_success()
    assert runner.get_failed_chunks() == list(range(len(statuses)))


def test_overlaps_beyond_half_a_tile_core_are_refused(runner, capfd):
    # Three tiles of 1366 along the width: beyond 683 the outer two would share pixels, whose
    # nuclei the overlap resolution never compares, and keep them twice.
    run(runner, TILED, overlap=684, parallel=1)
    assert runner.get_chunk_running_flags() == [E.InvalidTileError]
    assert runner.is_finished() and not runner.is_success()
    assert (runner.get_x_chunks(), runner.get_y_chunks()) == (1, 1)
    assert chunk_info(runner, 0) == (0,) * 7 and runner.get_polygon_size_by_chunk(0, NUCLEI) == 0
    assert ("the overlap 684 lets tiles that are not neighbours overlap,the largest overlap this "
            "tile layout supports is 683") in log_lines(capfd)
    run(runner, TILED, overlap=683, parallel=1)
    assert runner.get_chunk_running_flags() == [E.Ok] * 6


def test_cancel_after_an_asynchronous_start_is_never_lost(runner, capfd):
    image = np.zeros((8192, 8192), np.uint8)
    args, _ = run_args(image, parallel=1)
    runner.set_cancle()  # before the run: lowered when the run starts
    runner.run_with_async(*args)
    runner.set_cancle()
    runner.wait()
    statuses = runner.get_chunk_running_flags()
    cancelled = runner.get_cancelled_chunks()
    assert len(statuses) == 16 and cancelled
    # One worker takes the tiles in order: those that ran come first, the rest are cancelled.
    assert cancelled == list(range(16 - len(cancelled), 16))
    assert set(statuses[:16 - len(cancelled)]) <= {E.Ok}
    assert runner.get_finished_chunks() == list(range(16)) and not runner.is_success()
    lines = log_lines(capfd)
    assert "some task is cancelled...." in lines
    assert any(line.endswith("is cancelled,emo...") for line in lines)
    # A later run does not inherit the cancel; clear lowers it too.
    run(runner, TILED, parallel=2)
    assert runner.get_cancelled_chunks() == [] and runner.is_success()
    runner.set_cancle()
    runner.clear(False)
    assert runner.get_cancelled_chunks() == []


def test_cancel_from_another_thread_during_a_synchronous_run(runner):
    image = np.zeros((8192, 8192), np.uint8)
    args, _ = run_args(image, parallel=1)

    def cancel_once_a_tile_ran():
        # The statuses answer during the run: the first finished tile shows it has started,
        # so the cancel is not lowered by the run's own start.
        while not runner.get_finished_chunks() and not runner.is_finished():
            time.sleep(0.001)
        runner.set_cancle()

    canceller = threading.Thread(target=cancel_once_a_tile_ran)
    canceller.start()
    runner.run(*args)  # releases the interpreter lock, so the other thread can cancel
    canceller.join()
    # One worker takes the tiles in order: those that ran before the cancel are Ok, the rest
    # are cancelled.
    ran = runner.get_successful_chunks()
    assert len(runner.get_chunk_running_flags()) == 16 and ran == list(range(len(ran)))
    assert 1 <= len(ran) < 16 and runner.get_cancelled_chunks() == list(range(len(ran), 16))
    assert runner.get_failed_chunks() == [] and not runner.is_success()


def test_asynchronous_run_reads_an_array_the_caller_dropped(runner):
    centres = [(x + 0.5, y + 0.5) for x in range(100, 4097, 300) for y in range(60, 4096, 350)]
    image = blob_image(4096, 4097, centres)
    args, _ = run_args(image.copy(), parallel=2)
    runner.run_with_async(*args)
    del args
    gc.collect()
    filler = [np.full((4096, 4097), 7, np.uint8) for _ in range(3)]  # reuse the freed memory
    runner.wait()
    del filler
    asynchronous = runner.get_chunk_running_flags()
    shapes = runner.get_polygon_shapes(NUCLEI)
    assert len(shapes) == len(centres)
    run(runner, image, parallel=2)
    assert asynchronous == runner.get_chunk_running_flags() == [E.Ok] * 6
    assert np.array_equal(shapes, runner.get_polygon_shapes(NUCLEI))


def test_a_run_in_progress_owns_the_runner(runner, capfd):
    # Six tiles on one worker: the run is still going when the answers below are taken.
    args, _ = run_args(TILED, parallel=1)
    runner.run_with_async(*args)
    answers = [runner.get_n_chunks(), runner.get_npy_polygon(NUCLEI, False, NEAREST),
               runner.get_image_height(), runner.has_nuclei(), runner.is_success()]
    assert not runner.is_finished()
    assert answers == [0, [], 0, False, False]
    assert ("a run is in progress,wait for it before reading or changing its results!"
            in log_lines(capfd))
    # The statuses show the progress: a tile's status only ever changes from Unknown.
    seen = []
    while not runner.is_finished():
        seen.append(runner.get_chunk_running_flags())
    runner.wait()
    runner.wait()  # the future stays: a second wait returns at once
    final = runner.get_chunk_running_flags()
    assert final == [E.Ok] * 6 and runner.get_n_chunks() == 6 and runner.is_success()
    assert seen, "the run was polled while in progress"
    for statuses in seen:
        assert statuses == [] or (len(statuses) == 6 and set(statuses) <= {E.Unknown, E.Ok})
    # Tiles finish one after another: the count of Ok statuses never goes down.
    done = [statuses.count(E.Ok) for statuses in seen]
    assert done == sorted(done)
    # A new run waits for the one in progress before it resets anything.
    runner.run_with_async(*args)
    run(runner, np.zeros((100, 100), np.uint8))
    assert runner.get_n_chunks() == 1 and runner.get_chunk_running_flags() == [E.Ok]


def test_runner_dropped_during_an_asynchronous_run():
    runner = kv.PyParallelWatershedCellRunner()
    args, _ = run_args(np.zeros((8192, 4200), np.uint8), parallel=2)
    runner.run_with_async(*args)
    del runner, args  # the destructor waits for the run
    gc.collect()


def test_clear_keeps_finished_and_the_image_size(runner, capfd):
    run(runner, np.zeros((300, 200), np.uint8))
    runner.clear(False)
    assert runner.is_finished() and runner.get_n_chunks() == 0 and not runner.has_nuclei()
    assert (runner.get_image_height(), runner.get_image_width()) == (300, 200)
    assert runner.get_filled_mask(255, NUCLEI).shape == (0,)
    assert "maybe forget run?" in log_lines(capfd)
    runner.release_resource_and_buffer()
    assert "release the temporary polygon resource" in log_lines(capfd)
    assert runner.is_finished() and runner.get_chunk_running_flags() == []


# The image's finalizer runs when the runner lets go of the last reference to it, and may call
# the runner back: what it does, and what it must see then.
BLOBS = blob_image(64, 64, [(32.5, 32.5)])


def finalizer_clears(runner):
    runner.clear(True)
    return runner.get_n_chunks() == 0


def finalizer_releases(runner):
    runner.release_resource_and_buffer()
    return runner.get_n_chunks() == 0


def finalizer_runs(runner):
    return run(runner, BLOBS).get_polygon_shapes(NUCLEI).shape == (1,)


def finalizer_starts_a_run(runner):
    args, _ = run_args(BLOBS)
    runner.run_with_async(*args)
    return True


def wait_until_finished(runner):
    while not runner.is_finished():
        time.sleep(0.001)


# The calls that let go of the image an asynchronous run read.
LETTING_GO = {
    "wait": lambda runner: runner.wait(),
    "run": lambda runner: run(runner, BLOBS),
    "run_with_async": lambda runner: run(runner, BLOBS, asynchronous=True),
    "clear": lambda runner: runner.clear(False),
    "is_finished": wait_until_finished,
}


def start_over_a_dropped_image(runner, image, finalizer):
    """An asynchronous run over `image`, which only the runner holds once this returns; when
    it goes, `finalizer` is called with the runner and its answer (or exception) recorded."""
    seen = []

    def call_back():
        try:
            seen.append(finalizer(runner))
        except Exception as error:  # an exception in a finalizer would only be printed
            seen.append(error)

    weakref.finalize(image, call_back)
    args, _ = run_args(image)
    runner.run_with_async(*args)
    return seen


def let_go_within_a_bound(runner, letting_go):
    """Runs the call on a thread of its own, so that a deadlock fails the test instead of
    hanging the suite."""
    errors = []

    def call():
        try:
            LETTING_GO[letting_go](runner)
        except Exception as error:
            errors.append(error)

    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    caller.join(20)
    assert not caller.is_alive(), f"{letting_go} waits forever for the finalizer's call"
    assert errors == []


@pytest.mark.parametrize("finalizer", [finalizer_clears, finalizer_releases, finalizer_runs,
                                       finalizer_starts_a_run])
@pytest.mark.parametrize("letting_go", LETTING_GO)
def test_image_finalizer_calls_the_runner_back(runner, letting_go, finalizer):
    seen = start_over_a_dropped_image(runner, BLOBS.copy(), finalizer)
    assert seen == []
    let_go_within_a_bound(runner, letting_go)
    assert seen == [True]
    runner.wait()
    assert run(runner, BLOBS).is_success()


class FinalizedImage(np.ndarray):
    """An image whose __del__ calls the runner back. The runner holds a plain view of it, which
    keeps it (not only its data) alive when it owns its data."""

    call_back = None

    def __del__(self):
        if self.call_back is not None:
            self.call_back()


@pytest.mark.parametrize("letting_go", ["wait", "run"])
def test_ndarray_subclass_del_calls_the_runner_back(runner, letting_go):
    image = FinalizedImage(BLOBS.shape, BLOBS.dtype)
    image[...] = BLOBS
    seen = []
    image.call_back = lambda: seen.append(finalizer_clears(runner))
    args, _ = run_args(image)
    runner.run_with_async(*args)
    del image, args
    assert seen == []
    let_go_within_a_bound(runner, letting_go)
    assert seen == [True]
