"""The runner classes as Python sees them: methods in registration order, argument names and
defaults, docstrings, PreferChunkInfo, and what the binding refuses before a member runs."""

import re

import numpy as np
import pytest

import _C_kelvora as kv
from conftest import run_args

Runner = kv.PyParallelWatershedCellRunner

RUN_ARGS = ["image", "is_brightfield", "color_space_type", "image_type", "stain_choice",
            "exclude_DAB", "candidate_channel", "watershed_params", "downsample_factor",
            "overlap", "parallel", "release_allocate_buffer=True", "numa_node=-1"]
EXPORT_ARGS = ["polygon_category", "convert_to_i32", "round_policy"]

# Methods in registration order with their arguments (name=default); clear is registered twice.
SIGNATURES = [
    ("clear", ["release_memory"]),
    ("apply_transilation", ["offset_x", "offset_y"]),
    ("apply_scale", ["scale_value"]),
    ("set_cancle", []),
    ("has_cell", []),
    ("has_nuclei", []),
    ("wait", []),
    ("get_chunk_npy_polygon", ["chunk_index"] + EXPORT_ARGS),
    ("get_chunk_npy_polygon_directly",
     ["npy_polygons", "chunk_index"] + EXPORT_ARGS + ["check_npy=True"]),
    ("get_npy_polygon", EXPORT_ARGS),
    ("get_npy_polygon_directly", ["npy_polygons"] + EXPORT_ARGS + ["check_npy=True"]),
    ("get_successful_chunks", []),
    ("get_failed_chunks", []),
    ("get_cancelled_chunks", []),
    ("get_finished_chunks", []),
    ("get_polygon_size_by_chunk", ["chunk_index", "polyogn_category"]),
    ("get_chunk_info", ["arg0"]),
    ("run", RUN_ARGS),
    ("run_with_async", RUN_ARGS),
    ("get_chunk_running_flags", []),
    ("get_chunk_alive_polygon_indexes", ["chunk_index"]),
    ("get_alive_polygon_indexes", []),
    ("get_chunk_polygon_shapes", ["chunk_index", "polygon_category"]),
    ("get_polygon_shapes", ["polygon_category"]),
    ("get_n_chunks", []),
    ("get_x_chunks", []),
    ("get_y_chunks", []),
    ("is_success", []),
    ("is_finished", []),
    ("release_resource_and_buffer", ["release_memory=True"]),
    ("get_image_height", []),
    ("get_image_width", []),
    ("get_filled_mask",
     ["fill_value", "polygon_category", "round_policy=FloatPolygonRoundPolicy.RoundNearest"]),
    ("get_filled_mask_directly",
     ["mask", "fill_value", "is_initialized", "polygon_category", "round_policy"]),
]

DOCS = {
    "clear": (
        "\nclear the source of last watershed segmentation\nArgs:\n   "
        " release_memory:bool,if true,will release the memory of last time!include some"
        " image buffer\n        this can help you to releae the memory immediately!\n"),
    "apply_transilation": (
        "\napply transilation for the detected polygons,like x = x + offset_x,y ="
        " y+offset\nArgs:\n    offset_x:int,should >=0\n    offset_y:int,should"
        " >=0\nReturns:\n    bool:if false,means fail to apply transilation\n    \n"),
    "apply_scale": (
        "\napply scale for the deteced polygons, x *= scale y*= scale\nArgs:\n   "
        " scale_vaue:float,should >=1.0\n"),
    "set_cancle": (
        "\nset cancel for parallle running mode,then will wating the running task,and"
        " the remains task will never be run,\nthe status will be set to"
        " TaskIsCancled!the function is thread safe\n"),
    "has_cell": "whether specify detect cell",
    "has_nuclei": "whether specify detect nuclei,this is always true!",
    "wait": "wait for async task...",
    "get_chunk_npy_polygon": (
        "\nget the detected polygon with chunk index\nArgs:\n    chunk_index:int,which"
        " chunk you want to get\n    polygon_category:PolygonCategory enum,can be nuclei"
        " or cell\n    convert_to_i32:bool,if true,return int32,else return float"
        " polygon\n    round_policy:if specify convert_to_i32,we will round the"
        " float,support round lower,round upper,round nearest!\nReturns:\n    bool:if"
        " true,means success!\n"),
    "get_chunk_npy_polygon_directly": (
        "\nget the detected polygon with chunk index\nArgs:\n    npy_polygons:a list of"
        " arrays,if requires convert_to_i32,dtype is int32,else,dtype is float\n       "
        " the memory is allocated by python,so can reduce one memory copy,but the shape"
        " should be match with c++\n        this is low level api,if you do not know the"
        " detail,recommend use simple api!\n    polygon_category:PolygonCategory"
        " enum,can be nuclei or cell\n    chunk_index:int,which chunk you want to get\n "
        "   convert_to_i32:bool,if true,return int32,else return float polygon\n   "
        " round_policy:if specify convert_to_i32,we will round the float,support round"
        " lower,round upper,round nearest!\n    check_npy:bool,if True,we will check the"
        " dtype and shape from the numpy,recommend True for you,False is faster but"
        " unsafe!\nReturns:\n    bool:if true,means success!\n"),
    "get_npy_polygon": (
        "\nget the detected polygon of all chunks\nArgs:\n   "
        " polygon_category:PolygonCategory enum,can be nuclei or cell!\n   "
        " convert_to_i32:bool,if true,return int32,else return float polygon\n   "
        " round_policy:if specify convert_to_i32,we will round the float,support round"
        " lower,round upper,round nearest!\nReturns:\n    bool:if true,means success!\n"),
    "get_npy_polygon_directly": (
        "\nget the detected polygon of all chunks\nArgs:\n   "
        " polygon_category:PolygonCategory enum,can be nuclei or cell!\n   "
        " convert_to_i32:bool,if true,return int32,else return float polygon\n   "
        " round_policy:if specify convert_to_i32,we will round the float,support round"
        " lower,round upper,round nearest!\nReturns:\n    bool:if true,means success!\n"),
    "get_successful_chunks": (
        "\nget the finished chunks\nReturns:\n    a list of chunk_index,the index is"
        " finished chunk index!\n"),
    "get_failed_chunks": "\nget the failed chunks\nReturns:\n    a list of failed chunk index...\n",
    "get_cancelled_chunks": "\nget the cancelled chunks\nReturns:\n    a list of failed chunks\n",
    "get_finished_chunks": "\nget the finished chunks;\nReturns:\n    a list of finished chunks...\n",
    "get_polygon_size_by_chunk": (
        "\nget the polygon size by specify chunk\nArgs:\n    chunk_index:if chunk_index"
        " >=n_chunks,return 0\n    polygon_category:enum nuclei or cell!\nReturns:\n   "
        " the polygon size of the chunk!\n"),
    "get_chunk_info": (
        "\nget the chunk info with specify chunk index!\nArgs:\n    chunk_index:int,the"
        " index of chunk,be sure < n_chunks\nReturns:\n    a chunk info struct!\n    the"
        " define of ChunkInfo is:\n    ChunkIno {\n        uint32_t chunk_index;\n      "
        "  uint32_t xi;\n        uint32_t yi;\n        uint32_t x1;\n        uint32_t"
        " y1;\n        uint32_t rw;\n        uint32_t rh;\n        }\n"),
    "run": (
        "\nrun the cell watershed cell segmentation\nArgs:\n    image:anythin which can"
        " convert to numpy.ndarray,should have dtype=np.uint8\n   "
        " is_brightfield:bool,whether a brightfield image\n    color_space_type:enum,the"
        " color space of image,like rgb,bgr,grayscal.etc...\n    image_type:enum,H&E or"
        " others...\n    stain_choice:enum,the statin choice of image...\n   "
        " exclude_DAB:bool,wheter to exclude the pixel from DAB stain\n   "
        " candidate_channel:if fail to apply color transform,use the candidate channel"
        " to detect!\n    watershed_params:the packed param of watershed....\n   "
        " downsample_factor:double,the downsample factor of image,default is 1.0\n   "
        " overlap:int,the overlap of tile\n    parallel:int,determin how many thread"
        " used for large image\n    numa_node:int,for unix like,to improve the mem"
        " access...\nReturns:\n    bool:if true,means success\n"),
    "run_with_async": (
        "\nsame as run func,but run in another thread,will return immediately\nyou"
        " should invoke .wait to sync the task!\n"),
    "get_chunk_running_flags": (
        "\nget the running status of each chunk,this is ordered,0,1,2,3 same as the"
        " chunk index...\n"),
    "get_chunk_alive_polygon_indexes": (
        "get the alived indexes for specify chunk,this is not needed if running with"
        " single thread!"),
    "get_alive_polygon_indexes": "get all the alive polygon indexes....",
    "get_chunk_polygon_shapes": (
        "get the shape of polygons,then you can allocate the buffer with python,and not"
        " need  copy data from c++ to python,\nfor large datas,this can imporve the"
        " performence!\nArgs:\n    chunk_index:int,which chunk you want to get\n"),
    "get_polygon_shapes": (
        "get the shape of polygons,then you can allocate the buffer with python,and not"
        " need  copy data from c++ to python,\nfor large datas,this can imporve the"
        " performence!"),
    "get_n_chunks": "get the n_chunks of current running image...",
    "get_x_chunks": "\"get the x_chunks(chunk along the width)\"",
    "get_y_chunks": "\"get the y_chunks(chunk along the height)\"",
    "is_success": (
        "\nwhether the running is success,if not run,will also return false\n    if"
        " exist failed chunk,also return false!\n"),
    "is_finished": "whether the run func finished,usually used in mt!",
    "release_resource_and_buffer": (
        "\nclear the source of last watershed segmentation\nArgs:\n   "
        " release_memory:bool,if true,will release the memory of last time!include some"
        " image buffer\n        this can help you to releae the memory immediately!\n"),
    "get_image_height": "\nget the height of current detect image!\n",
    "get_image_width": "\nget the width of current detect image!\n",
    "get_filled_mask": (
        "\nget the filled mask,but this function will copy data from c++ ->"
        " python!\nArgs:\n    fill_value:int,must be in 0~255,if not in this range,we"
        " will set it -> 255\n    polygon_category:nuceli or cell\n    round_policy:can"
        " be floor,round or ceil,default value is round!\nRetrusn:\n    filled_mask:a"
        " ndarray with uint8 dtype!\n"),
    "get_filled_mask_directly": (
        "\nget the filled mask,the python must have the right shape,if not match,we will"
        " return false\n    you can use get_image_height/width to get the right shape of"
        " current detected image!\nArgs:\n    mask:a ndarray with uint8\n   "
        " fill_value:int,should be between 0~255\n    is_initialized:bool,if false,we"
        " will fill zero with given array!\n    polygon_category:nuceli or cell!\n   "
        " round_policy:floor/round/ceil!\nReturns:\n    bool:if true means ok else means"
        " have some error!\n"),
}
DOCS["get_npy_polygon_directly"] = DOCS["get_npy_polygon"]


def signature_and_doc(method):
    """(arguments as name[=default], docstring) of the method's first registration."""
    text = method.__doc__
    if text.startswith(method.__name__ + "(*args, **kwargs)"):
        text = text.split("\n1. ", 1)[1].split("\n2. ", 1)[0]
    head, _, doc = text.partition("\n")
    params = head[head.index("(") + 1:head.rindex(") ->")].split(", ")[1:]  # without self
    names = []
    for param in params:
        match = re.match(r"(\w+): [^=]+?(?: = (.+))?$", param)
        default = match.group(2)
        if default is not None:
            default = default.replace("<", "").split(":")[0].replace("_C_kelvora.", "")
        names.append(match.group(1) + ("" if default is None else "=" + default))
    return names, doc


def test_methods_in_registration_order_with_their_arguments():
    methods = [n for n in Runner.__dict__ if not n.startswith("_")]
    assert methods == [name for name, _ in SIGNATURES]
    for name, expected in SIGNATURES:
        assert signature_and_doc(getattr(Runner, name))[0] == expected, name
    assert Runner.clear.__doc__.count("clear(self") == 2  # two identical registrations


@pytest.mark.parametrize("name", sorted(DOCS))
def test_method_docstrings(name):
    assert signature_and_doc(getattr(Runner, name))[1] == "\n" + DOCS[name] + "\n"


def test_class_docstrings():
    assert Runner.__doc__ == (
        "\n    this is the implementation of watershed for python,\n"
        "    using numpy.ndarray as input/out\n")
    assert kv.PreferChunkInfo.__doc__ == ""


def test_prefer_chunk_info_fields():
    fields = ["chunk_idx", "xi", "yi", "x1", "y1", "rw", "rh"]
    assert [n for n in kv.PreferChunkInfo.__dict__ if not n.startswith("_")] == fields
    assert [getattr(kv.PreferChunkInfo(), f) for f in fields] == [0] * 7
    info = kv.PreferChunkInfo(1, 2, 3, 4, 5, 6, 2 ** 32 - 1)
    assert [getattr(info, f) for f in fields] == [1, 2, 3, 4, 5, 6, 2 ** 32 - 1]
    info.rw = 9
    assert info.rw == 9
    for bad in (-1, 2 ** 32):
        with pytest.raises(TypeError):
            kv.PreferChunkInfo(bad, 0, 0, 0, 0, 0, 0)
        with pytest.raises(TypeError):
            info.xi = bad
    with pytest.raises(TypeError):
        kv.PreferChunkInfo(chunk_idx=1, xi=2, yi=3, x1=4, y1=5, rw=6, rh=7)


def test_arguments_that_match_no_registration(runner):
    image = np.zeros((8, 8), np.uint8)
    args, _ = run_args(image)
    nuclei = kv.PolygonCategory.Nuclei
    refused = [
        lambda: runner.run([[0, 1], [2, 3]], *args[1:]),  # a list is not an ndarray
        lambda: runner.run(image, args[1], 3, *args[3:]),  # an int for an enumeration
        lambda: runner.run(image, *args[1:], bogus=1),
        lambda: runner.get_chunk_info(-1),
        lambda: runner.get_chunk_info(chunk_index=0),
        lambda: runner.apply_transilation(1.5, 0),
        lambda: runner.clear(),
        lambda: runner.get_polygon_size_by_chunk(0, 0),
        lambda: runner.get_polygon_size_by_chunk(0, kv.StainType.DAB),
        lambda: runner.get_npy_polygon_directly([np.zeros((3, 2)), [1, 2]], nuclei, False,
                                                kv.FloatPolygonRoundPolicy.RoundNearest),
    ]
    for call in refused:
        with pytest.raises(TypeError):
            call()
    with pytest.raises((TypeError, RuntimeError)):  # None: RuntimeError before pybind11 3
        runner.get_polygon_size_by_chunk(0, None)
    assert runner.get_chunk_running_flags() == []  # nothing ran
    runner.apply_scale(2)  # an int reaches a float32 parameter
    runner.release_resource_and_buffer()
    runner.clear(True)
