"""The module's entry, enumerations, constants, parameter classes and module functions as
Python sees them."""

import datetime
import glob
import math
import os
import shutil
import subprocess
import sys

import pytest

import _C_kelvora as kv


def test_error_code_members_and_texts():
    members = kv.ErrorCode.__members__
    assert len(members) == 38
    assert [m.value for m in members.values()] == list(range(38))
    assert kv.ErrorCode.__doc__.startswith("the error code mostly function return")
    cases = {
        kv.ErrorCode.Ok: "Ok",
        kv.ErrorCode.UnsupportedNeightborFiltertype: " UnsupportedNeighborFilterType",
        kv.ErrorCode.InvalidMatChannel: "InvalidMatChannle",
        kv.ErrorCode.TaskIsCancelled: "TaskIsCancled",
        kv.ErrorCode.InvalidDtype: "nvalidDtype",
        kv.ErrorCode.ConvertNumpyError: "ConvertNumpyError",
        kv.ErrorCode.RuntimeError: "RuntimeError",
        kv.ErrorCode(38): "InvalidErrorCode",
        kv.ErrorCode(2**32 - 1): "InvalidErrorCode",
    }
    for code, text in cases.items():
        assert kv.get_error_msg(code) == text
        assert kv.get_error_msg(err=code) == text


def test_error_code_is_a_scoped_unsigned_enumeration():
    assert kv.ErrorCode(37) == kv.ErrorCode.RuntimeError
    assert int(kv.ErrorCode.InvalidRankFilterRandius) == 8
    assert kv.ErrorCode.Ok != 0
    assert kv.ErrorCode(2**32 - 1).name == "???"
    with pytest.raises(TypeError):
        kv.ErrorCode(-1)
    with pytest.raises(TypeError):
        kv.ErrorCode.Ok < kv.ErrorCode.Unknown
    with pytest.raises(TypeError):
        kv.get_error_msg(0)
    assert not hasattr(kv, "Ok")


def test_native_exception_becomes_runtime_error():
    with pytest.raises(RuntimeError, match=r"^test for runtime error!$"):
        kv.test_throw_exception()
    assert kv.get_error_msg(kv.ErrorCode.Ok) == "Ok"  # still usable


def test_fallback_string_accepts_text_and_bytes():
    for value in ("text", b"bytes", bytearray(b"array")):
        kv.FallbackString(value)
    with pytest.raises(TypeError):
        kv.FallbackString(3)


@pytest.fixture
def restore_logger():
    yield
    assert kv.set_logger(True, False, "")


def test_set_logger_outputs(tmp_path, restore_logger):
    assert kv.set_logger(True, False, "") is True
    assert kv.set_logger(output_2_terminal=False, output_2_file=False, log_file="") is True
    kv.flush_logger()

    missing = tmp_path / "no" / "such" / "dir" / "run.log"
    assert kv.set_logger(False, True, str(missing)) is False
    assert not (tmp_path / "no").exists()

    assert kv.set_logger(False, True, str(tmp_path / "run.log"), max_keep_days=2) is True
    today = datetime.date.today()
    daily = tmp_path / "run_{:04d}-{:02d}-{:02d}.log".format(today.year, today.month, today.day)
    assert daily.exists()

    # The path is taken literally, never as a format: only the dated file appears.
    odd = tmp_path / "odd"
    odd.mkdir()
    assert kv.set_logger(False, True, str(odd / "run{}%Y{:x}.log"))
    kv.flush_logger()
    assert [p.name for p in odd.iterdir()] == [
        "run{{}}%Y{{:x}}_{:04d}-{:02d}-{:02d}.log".format(today.year, today.month, today.day)]

    blocker = tmp_path / "plain_file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError):
        kv.set_logger(False, True, str(blocker / "run.log"))
    with pytest.raises(TypeError):
        kv.set_logger(True, False, 3)
    with pytest.raises(TypeError):
        kv.set_logger(True, False, "", 1.5)


def _other_interpreters():
    """Interpreters on this machine of another version than the running one, newest first."""
    candidates = set(glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3")))
    for name in ("python3", "python3.8", "python3.11", "python3.12"):
        found = shutil.which(name)
        if found:
            candidates.add(found)
    found = {}
    for exe in candidates:
        try:
            out = subprocess.run(
                [exe, "-c", "import sys; print('%d %d' % sys.version_info[:2])"],
                capture_output=True, text=True, timeout=30, check=True,
            ).stdout.split()
        except (OSError, subprocess.SubprocessError):
            continue
        version = tuple(int(v) for v in out)
        if version[0] == 3 and version != tuple(sys.version_info[:2]):
            found.setdefault(version, exe)
    return [found[v] for v in sorted(found, reverse=True)]


def test_import_under_another_interpreter_is_refused(tmp_path):
    # A plain .so suffix lets any CPython try to load the file.
    shutil.copy(kv.__file__, tmp_path / "_C_kelvora.so")
    compiled = "{}.{}".format(*sys.version_info[:2])
    expected = (
        "ImportError: Python version mismatch: module was compiled for Python {}, "
        "but the interpreter version is incompatible: ".format(compiled)
    )
    for other in _other_interpreters():
        result = subprocess.run(
            [other, "-c", "import _C_kelvora"],
            cwd=str(tmp_path), capture_output=True, text=True, timeout=60,
        )
        assert result.returncode != 0
        if "undefined symbol" in result.stderr:
            continue  # an older interpreter lacks symbols the module needs: it never loads
        assert expected in result.stderr
        return
    pytest.skip("no interpreter of another version can load the module here")


# Every enumeration: its docstring (None: pybind11's member list only) and its members in
# registration order as (name, value, member docstring).
ENUMS = {
    "StainType": (None, [
        ("Hematoxylin", 0, "using H&E stain..."),
        ("Eosin", 1, "using esoin stain..."),
        ("DAB", 2, "using DAB stain..."),
    ]),
    "ColorDeconvolutionStainsType": (None, [
        ("HAndE", 0, "H&E color transform!"),
        ("HAndDAB", 1, "H And DAB color transform!"),
    ]),
    "ColorTransformType": ("transform op kind for color image", [
        (name, value, None) for value, name in enumerate(
            "Original Red Green Blue RedOD GreenOD BlueOD RGBMean Hue Santuration Brightness "
            "Stain1 Stain2 Stain3 OpticalDensitySum HematoxyinHE EosinHE HematoxylinHDAB DABHDAB "
            "HematoxylinHE8bit - - DABHDAB8bit RedChromaticity GreenChromaticity BlueChromaticity "
            "GreenDividenByBlue ODNormaized Brown White Black".split())
        if name != "-"
    ]),
    "ColorImageType": ("the color image types....", [
        ("BrightfieldHAndE", 0, "stain with H & E"),
        ("BrightfieldHAndDAB", 1, "stain with H & DAB"),
        ("BrightFieldOther", 2, "stain with H & other"),
        ("Fluorescence", 3, "florescence....sorry,I don't know what is it!"),
        ("Other", 4, "other stains...."),
        ("Unspecified", 5, "means that not speicfy any type of color image!"),
    ]),
    "StainChoiceType": ("the stain choice type...", [
        ("ImageOPticalDensity", 0, "means use density transform"),
        ("ImageHematoxylin", 1, "means use hematoxylin doc..."),
        ("Others", 2, "other stain..."),
    ]),
    "FloatPolygonRoundPolicy": ("the round policy for float value...", [
        ("RoundUpper", 0, "round the value always use ceil,example 4.1 -> 5"),
        ("RoundLower", 1, "round the value always use floor,example 4.7 -> 4"),
        ("RoundNearest", 2, "round the value to the nearest int value,example 4.1->4 4.7->5"),
        ("Unknown", 3, "invalid round policy!"),
    ]),
    "PolygonCategory": ("the category of polygon,example,nuclei or cell", [
        ("Nuclei", 0, "means current polygon from nuclei!"),
        ("Cell", 1, "means current polygon from cell!"),
        ("Unknown", 2, "invalid polygon category!"),
    ]),
    "ImageColorSpace": (None, [
        ("RGB", 0, "color image with rgb channel order which used usually!"),
        ("BGR", 1, "color image with bgr channel order,maybe decode with opencv!"),
        ("HSV", 2, "HSV color space!"),
        ("GrayScale", 3, "grayscale..."),
        ("Other", 4, "not supported other color space..."),
    ]),
    "WrapDataType": (None, [
        ("KINT8", 0, "int8..."), ("KINT16", 1, "int16"), ("KINT32", 2, "int32"),
        ("KINT64", 3, "int64"), ("KUINT8", 4, "uint8"), ("KUINT16", 5, "uint16"),
        ("KUINT32", 6, "uint32"), ("KUINT64", 7, "uint64"), ("KHALF", 8, "half"),
        ("KFLOAT", 9, "float"), ("KDOUBLE", 10, "double"),
        ("KOTHER", 11, "other dtype,like int128,etc...we not process now!"),
    ]),
}


@pytest.mark.parametrize("enum_name", sorted(ENUMS))
def test_enumeration_members_values_and_docstrings(enum_name):
    doc, members = ENUMS[enum_name]
    enum = getattr(kv, enum_name)
    assert [(n, int(m)) for n, m in enum.__members__.items()] == [(n, v) for n, v, _ in members]
    listing = "Members:\n\n" + "\n\n".join(
        "  {}{}".format(n, "" if d is None else " : " + d) for n, _, d in members)
    assert enum.__doc__ == (listing if doc is None else doc + "\n\n" + listing)
    for name, value, _ in members:
        member = getattr(enum, name)
        assert enum(value) == member and member.name == name and member != value
    assert not hasattr(kv, members[0][0])  # members stay inside their enumeration


def test_enumerations_are_scoped_and_strict():
    assert int(kv.StainType.DAB) == 2
    assert kv.StainType.DAB != kv.PolygonCategory.Unknown
    with pytest.raises(TypeError):
        kv.StainType.Eosin < kv.StainType.DAB
    for value in (20, 21):
        assert kv.ColorTransformType(value).name == "???"
    assert int(kv.ColorTransformType.DABHDAB8bit) == 22
    with pytest.raises(TypeError):
        kv.StainType(2 ** 31)
    with pytest.raises(TypeError):
        kv.StainType(1.0)
    assert kv.ErrorCode(37) == kv.ErrorCode.RuntimeError
    assert not any(hasattr(kv, name) for name in ("Unknown", "RGB", "Ok"))


def test_module_constants():
    assert [(name, getattr(kv, name)) for name in (
        "SAMLL_TILE_SIZE", "TILE_SIZE", "LARGE_TILE_SIZE", "SMALL_POLYGON_SHSRED_BUFFER_SIZE",
        "POLYOGN_SHARED_BUFFER_SIZE", "LARGE_POLYGON_SHARED_BUFFER_SIZE",
        "ENABLE_PARALEL_MINIMUM_IMAGE_SIZE")] == [
        ("SAMLL_TILE_SIZE", 2048), ("TILE_SIZE", 3072), ("LARGE_TILE_SIZE", 4096),
        ("SMALL_POLYGON_SHSRED_BUFFER_SIZE", 2097152), ("POLYOGN_SHARED_BUFFER_SIZE", 4194304),
        ("LARGE_POLYGON_SHARED_BUFFER_SIZE", 8388608), ("ENABLE_PARALEL_MINIMUM_IMAGE_SIZE", 4096)]


PARAMETER_FIELDS = {
    "WatershedRunningParams": [
        ("background_radius", 0.0), ("max_background", 0.0), ("median_radius", 0.0),
        ("guassian_sigma", 0.0), ("brightness_threshold", 0.0), ("polygon_min_area", 0.0),
        ("polygon_max_area", 0.0), ("cell_expansion_radius", 0.0), ("merge_all", False),
        ("apply_watershed_postprocess", False), ("exclude_DAB", False),
        ("smooth_boundaries", False), ("make_measurements", False),
        ("background_by_reconstruction", False), ("refine_boundary", False)],
    "MiconPixelSize": [
        ("requested_pixel_size", 0.0), ("height_pixel_size", 0.0), ("width_pixel_size", 0.0)],
}


@pytest.mark.parametrize("class_name", sorted(PARAMETER_FIELDS))
def test_parameter_class_fields(class_name):
    fields = PARAMETER_FIELDS[class_name]
    cls = getattr(kv, class_name)
    attributes = [n for n in cls.__dict__ if not n.startswith("_")]
    assert attributes == [n for n, _ in fields]  # registered in field order, nothing else
    obj = cls()
    for name, default in fields:
        value = getattr(obj, name)
        assert value == default and type(value) is type(default)
        if isinstance(default, bool):
            setattr(obj, name, True)
            assert getattr(obj, name) is True
            with pytest.raises(TypeError):
                setattr(obj, name, "yes")
        else:
            setattr(obj, name, 3)
            assert getattr(obj, name) == 3.0 and type(getattr(obj, name)) is float
    with pytest.raises(AttributeError):
        obj.gaussian_sigma = 1.0  # not a field


def test_polygon_sizes_info_has_no_constructor():
    assert [n for n in kv.PolygonSizesInfo.__dict__ if not n.startswith("_")] == [
        "polygon_size", "vertex_size"]
    with pytest.raises(TypeError):
        kv.PolygonSizesInfo()


def _params(**fields):
    params = kv.WatershedRunningParams()
    for name, value in fields.items():
        setattr(params, name, value)
    return params


def test_run_preparation_functions_worked_numbers():
    assert kv.compute_averaged_micron_pixel_size(0.25, 0.5) == 0.375
    assert kv.compute_averaged_micron_pixel_size(h_pixel_size=1.0, w_pixel_size=2) == 1.5
    for micron, preferred in ((0.25, 0.5), (0.5, 0.25), (1.0, 1.0)):
        assert kv.compute_downsample_factor(micron, preferred, True) == 1.0
    assert math.isnan(kv.compute_downsample_factor(0.0, 0.0, False))
    assert kv.compute_downsample_factor(
        micron_pixel_size=0.5, preferred_micon_pixel_size=1.0, apply_log2=False) == 1.0
    overlaps = {
        (False, 0.0, 5.0): 25, (False, 0.5, 0.0): 10, (True, 0.5, 5.0): 60,
        (True, 0.5, 0.0): 40, (True, 0.25, 5.0): 64, (True, 1.0, 0.0): 20,
    }
    for args, expected in overlaps.items():
        assert kv.compute_overlap(*args) == expected
    assert kv.compute_overlap(have_micron_pixel_size=False, micon_pixel_size=0.0,
                              cell_expansion_radius=1.0) == 25
    memory = {
        (0, 100, 2048, 4, False): 0,
        (4096, 4096, 2048, 2, True): 2 * 24 * 2048 * 2048 + 2048 * 4194304,
        (5000, 4000, 2048, 1, False): 24 * 1667 * 2000 + 2048 * 4194304,
    }
    for args, expected in memory.items():
        assert kv.estimate_min_required_memory(*args) == expected
    for bad in ((1.5, 100, 2048, 4, False), (-1, 100, 2048, 4, False)):
        with pytest.raises(TypeError):
            kv.estimate_min_required_memory(*bad)


def test_divide_micron_pixel_size_changes_the_callers_object():
    values = dict(background_radius=8.0, max_background=2.0, median_radius=1.0,
                  guassian_sigma=1.5, brightness_threshold=0.1, polygon_min_area=10.0,
                  polygon_max_area=400.0, cell_expansion_radius=5.0, merge_all=True)
    params = _params(**values)
    assert kv.divide_micron_pixel_size(params, 0.5) is None
    expected = dict(values, background_radius=16.0, median_radius=2.0, guassian_sigma=3.0,
                    polygon_min_area=40.0, polygon_max_area=1600.0, cell_expansion_radius=10.0)
    assert {name: getattr(params, name) for name in values} == expected
    assert kv.divide_micron_pixel_size(watershed_params=params, pixel_size=0.0) is None
    assert {name: getattr(params, name) for name in values} == expected
    # None matches no record: TypeError, or RuntimeError before pybind11 3.
    with pytest.raises((TypeError, RuntimeError)):
        kv.divide_micron_pixel_size(None, 0.5)


MODULE_FUNCTION_DOCS = {
    "compute_averaged_micron_pixel_size": "compute the micron pixel size with h_pixel and w_pixle!",
    "compute_downsample_factor": (
        "\nto compute the downsample factor of the image which have micron pixel size!\nArgs:\n"
        "    micron_pixel_size:double,the micron pixel size of image,for normal image,just trait "
        "as 1(pixel)\n    preferred_micron_pixel_size:double,the preferred_micron_pixel_size,will"
        " use it to compute scale!\n    bool apply_log2:whether compute with log!\nReturns:\n    "
        "downsample_factor:double,a value > 1.0f\n"),
    "divide_micron_pixel_size": None,
    "compute_overlap": (
        "\ncompute the overlap of large image\nArgs:\n    have_micron_pixel_size:bool,if true,"
        "means the image has micron pixel size!\n    physical_pixel_sizes:the micron size info..."
        "\n    cell_expansion_radius:double,the expansion radius value\nReturns:\n    overlap:int,"
        "the overlap value\n"),
    "estimate_min_required_memory": (
        "\n    a simple function to estimate the required memory!\n    Args:\n        height:int,"
        "the height of image\n        width:int,the wdith of image\n        chunk_size:int,the "
        "chunk_size you specify,like 2048,4096...\n        parallel:int,the parallel level\n    "
        "    is_fixed:bool,whether use fixed size for each chunk!\n    Returns:\n        int:the "
        "memory will used!\n"),
    "set_logger": (
        "\nset the logger,this func is thread safe!\nArgs:\n    output_2_terminal:bool,if true "
        "will print to stdout!\n    output_2_file:bool,if true will add a file to write log\n    "
        "log_file:str,the path of log file!\n    max_keep_days:int,the keep days of the log file,"
        "default is 3 \n"),
    "flush_logger": "flush the logger",
    "test_throw_exception": "a simple test for exception transfer!",
    "get_error_msg": "got the message string of error code!",
}


@pytest.mark.parametrize("name", sorted(MODULE_FUNCTION_DOCS))
def test_module_function_docstrings(name):
    signature, _, doc = getattr(kv, name).__doc__.partition("\n")
    assert signature.startswith(name + "(")
    expected = MODULE_FUNCTION_DOCS[name]
    assert doc == ("" if expected is None else "\n" + expected + "\n")


def test_module_registration_order():
    functions = [n for n, v in vars(kv).items()
                 if callable(v) and not isinstance(v, type) and not n.startswith("_")]
    assert functions == [
        "get_error_msg", "compute_averaged_micron_pixel_size", "compute_downsample_factor",
        "divide_micron_pixel_size", "compute_overlap", "estimate_min_required_memory",
        "set_logger", "flush_logger", "test_throw_exception"]
    public = [n for n in vars(kv) if not n.startswith("_")]
    assert public.index("StainType") < public.index("SAMLL_TILE_SIZE") < public.index(
        "FloatPolygonRoundPolicy") < public.index("ErrorCode") < public.index(
        "PreferChunkInfo") < public.index("PyParallelWatershedCellRunner") < public.index(
        "compute_overlap")
