"""A whole-slide-sized run: the sample tiled to 8192 x 8192, detected asynchronously with a
progress line from the per-tile statuses, then a second run cancelled part-way.

Usage: python examples/demo_large.py [image.png] [side]
"""

import os
import sys
import time
from pathlib import Path

import numpy as np

import _C_kelvora as kv
from demo import hdab_params, load_rgb, run_args

HERE = Path(__file__).resolve().parent


def progress(runner):
    """'done/total' tiles and the codes of those that failed, from the per-tile statuses."""
    statuses = runner.get_chunk_running_flags()
    done = sum(s != kv.ErrorCode.Unknown for s in statuses)
    return done, len(statuses)


def follow(runner, label):
    """Keeps a progress line up to date (one line per change when not on a terminal) until the
    run is over."""
    terminal = sys.stdout.isatty()
    shown = None
    while True:
        over = runner.is_finished()
        done, total = progress(runner)
        if (done, total) != shown and total:
            print("{}{}: {}/{} tiles".format("\r" if terminal else "", label, done, total),
                  end="" if terminal else "\n", flush=True)
            shown = (done, total)
        if over:
            break
        time.sleep(0.05)
    runner.wait()
    if terminal:
        print()


def main(argv):
    source = Path(argv[1]) if len(argv) > 1 else HERE / "data" / "ihc.png"
    side = int(argv[2]) if len(argv) > 2 else 8192
    tile = load_rgb(source)
    reps = (-(-side // tile.shape[0]), -(-side // tile.shape[1]), 1)
    image = np.ascontiguousarray(np.tile(tile, reps)[:side, :side])
    threads = os.cpu_count() or 1
    kv.set_logger(False, False, "")

    runner = kv.PyParallelWatershedCellRunner()
    start = time.perf_counter()
    runner.run_with_async(*run_args(image, hdab_params(), parallel=threads))
    follow(runner, "detecting {0} x {0} on {1} threads".format(side, threads))
    elapsed = time.perf_counter() - start
    nuclei = runner.get_polygon_shapes(kv.PolygonCategory.Nuclei)
    cells = runner.get_polygon_shapes(kv.PolygonCategory.Cell)
    print("{} x {} tiles, {} nuclei ({} found twice at tile borders and dropped), {} cells, "
          "{:.2f} s, {:.1f} Mpx/s".format(
              runner.get_x_chunks(), runner.get_y_chunks(), len(nuclei),
              sum(runner.get_polygon_size_by_chunk(k, kv.PolygonCategory.Nuclei)
                  for k in range(runner.get_n_chunks())) - len(nuclei),
              len(cells), elapsed, side * side / elapsed / 1e6))

    # Cancel a second run once a few tiles are done: tiles already taken finish, the rest are
    # marked cancelled.
    runner.run_with_async(*run_args(image, hdab_params(), parallel=2))
    while not runner.is_finished() and progress(runner)[0] < 3:
        time.sleep(0.01)
    runner.set_cancle()
    follow(runner, "cancelled run")
    print("tiles run: {}, cancelled: {}".format(len(runner.get_successful_chunks()),
                                                len(runner.get_cancelled_chunks())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
