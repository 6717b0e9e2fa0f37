"""Detects nuclei and cells in a brightfield H-DAB image and draws their outlines over it.

Usage: python examples/demo.py [image.png] [outlines.png]
"""

import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

import _C_kelvora as kv

HERE = Path(__file__).resolve().parent
PIXEL_SIZE_UM = 0.5  # microns per pixel of the sample


def load_rgb(path):
    """The image as the runner takes it: C-contiguous uint8, height x width x 3."""
    with Image.open(path) as img:
        return np.ascontiguousarray(np.asarray(img.convert("RGB"), dtype=np.uint8))


def hdab_params(pixel_size_um=PIXEL_SIZE_UM):
    """Detection parameters for haematoxylin-stained nuclei, given in microns and converted to
    pixels of an image of `pixel_size_um`."""
    params = kv.WatershedRunningParams()
    params.background_radius = 8.0
    params.max_background = 2.0
    params.median_radius = 1.0
    params.guassian_sigma = 1.5
    params.brightness_threshold = 0.1
    params.polygon_min_area = 10.0
    params.polygon_max_area = 400.0
    params.cell_expansion_radius = 5.0
    params.apply_watershed_postprocess = True
    params.smooth_boundaries = True
    params.make_measurements = True
    kv.divide_micron_pixel_size(params, pixel_size_um)
    return params


def run_args(image, params, parallel):
    """The arguments of run / run_with_async for an RGB H-DAB image."""
    overlap = kv.compute_overlap(True, PIXEL_SIZE_UM, 5.0)
    return (image, True, kv.ImageColorSpace.RGB, kv.ColorImageType.BrightfieldHAndDAB,
            kv.StainChoiceType.ImageHematoxylin, False, 0, params, 1.0, overlap, parallel)


def draw_outlines(image, nuclei, cells):
    """The image with cell outlines in yellow and nucleus outlines in red."""
    picture = Image.fromarray(image)
    draw = ImageDraw.Draw(picture)
    for polygons, colour in ((cells, (255, 220, 0)), (nuclei, (255, 0, 0))):
        for polygon in polygons:
            points = [tuple(p) for p in polygon.tolist()]
            draw.line(points + points[:1], fill=colour, width=1)
    return picture


def main(argv):
    source = Path(argv[1]) if len(argv) > 1 else HERE / "data" / "ihc.png"
    target = Path(argv[2]) if len(argv) > 2 else HERE.parent / "build" / "demo" / "ihc_outlines.png"
    image = load_rgb(source)
    kv.set_logger(False, False, "")  # quiet: the demo prints its own lines

    runner = kv.PyParallelWatershedCellRunner()
    start = time.perf_counter()
    runner.run(*run_args(image, hdab_params(), parallel=4))
    elapsed = time.perf_counter() - start
    if not runner.is_success():
        print("run failed:", runner.get_chunk_running_flags())
        return 1

    nuclei = runner.get_npy_polygon(kv.PolygonCategory.Nuclei, False,
                                    kv.FloatPolygonRoundPolicy.RoundNearest)
    cells = runner.get_npy_polygon(kv.PolygonCategory.Cell, False,
                                   kv.FloatPolygonRoundPolicy.RoundNearest)
    mask = runner.get_filled_mask(255, kv.PolygonCategory.Nuclei)
    print("image {}: {} x {} pixels".format(source.name, image.shape[1], image.shape[0]))
    print("nuclei: {}  cells: {}  time: {:.1f} ms".format(len(nuclei), len(cells),
                                                          elapsed * 1000.0))
    print("nuclei cover {:.1f}% of the image; median outline has {} vertices".format(
        100.0 * np.count_nonzero(mask) / mask.size,
        int(np.median(runner.get_polygon_shapes(kv.PolygonCategory.Nuclei))) if nuclei else 0))

    target.parent.mkdir(parents=True, exist_ok=True)
    draw_outlines(image, nuclei, cells).save(target)
    print("outlines drawn into", target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
