"""What kelvora offers so far, shown on a real brightfield image.

Usage: python examples/demo.py [image.png]
"""

import sys
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image

import _C_kelvora as kv


def load_rgb(path):
    """The image as the module takes it: C-contiguous uint8, height x width x 3."""
    with Image.open(path) as img:
        return np.ascontiguousarray(np.asarray(img.convert("RGB"), dtype=np.uint8))


def main(argv):
    default = Path(__file__).resolve().parent / "data" / "ihc.png"
    path = Path(argv[1]) if len(argv) > 1 else default
    image = load_rgb(path)
    print("image {}: shape {}, dtype {}, C-contiguous {}".format(
        path.name, image.shape, image.dtype, image.flags["C_CONTIGUOUS"]))

    print("\nstatus codes and their texts:")
    for name, code in kv.ErrorCode.__members__.items():
        print("  {:2d} {:32s} {!r}".format(int(code), name, kv.get_error_msg(code)))

    with tempfile.TemporaryDirectory() as logs:
        print("\nlogging to a daily file under", logs)
        assert kv.set_logger(True, True, str(Path(logs) / "kelvora.log"), max_keep_days=3)
        print("files:", sorted(p.name for p in Path(logs).iterdir()))
        print("a log directory that does not exist is refused (one record below):")
        sys.stdout.flush()
        ok = kv.set_logger(True, True, str(Path(logs) / "missing" / "kelvora.log"))
        print("set_logger returned", ok)
        kv.flush_logger()
        kv.set_logger(True, False, "")

    try:
        kv.test_throw_exception()
    except RuntimeError as err:
        print("\nnative exceptions reach Python as RuntimeError:", err)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
