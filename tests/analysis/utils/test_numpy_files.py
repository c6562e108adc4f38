"""Result files that numpy 1.26 and a newer numpy wrote (numpy_files/, made by
numpy_files/write.py) load under the numpy that runs as pickle.load gives them, the
forms that differ between numpy versions included: numpy 2 given numpy 1.26's aligned
struct drops its aligned flag, and that of a subarray of an aligned struct, and keeps
the empty metadata dict numpy 1.26 wrote for a date dtype where newer numpy writes None,
as numpy 1.26 keeps its own. One form pickle.load gets wrong is not copied:
numpy before 2.4 given the None of a newer numpy's date dtype makes a dtype whose
metadata cannot be read; the reader gives the running numpy's own date dtype there."""

import pickle
import runpy
import warnings
from pathlib import Path

import numpy as np
import pytest

import tervane.analysis.utils as utils
from same_values import same

FOLDER = Path(__file__).parent / "numpy_files"
FILES = sorted(FOLDER.glob("*.pkl"))


def written_values():
    """The values write.py writes, made by the numpy that runs."""
    return runpy.run_path(str(FOLDER / "write.py"))["values"]()


def test_numpy_1_and_numpy_2_wrote_a_file_in_every_protocol():
    writers = {path.name.split("-protocol-")[0] for path in FILES}
    assert "numpy-1.26.4" in writers and any(writer.startswith("numpy-2.") for writer in writers)
    assert {path.name for path in FILES} == {f"{writer}-protocol-{n}.pkl" for writer in writers for n in range(6)}


@pytest.mark.parametrize("path", FILES, ids=[path.name for path in FILES])
def test_a_file_numpy_wrote_loads_as_pickle_loads_it(capsys, path):
    protocol = int(path.stem.rsplit("-", 1)[1])
    if protocol == 5 and path.name.startswith("numpy-2.") and np.__version__.startswith("1."):
        pytest.skip("numpy 1 has no rebuild for numpy 2's arrays over bytes in their own axis order")
    with warnings.catch_warnings():
        # numpy 2 warns of numpy 1's module names and of dates without a unit.
        warnings.simplefilter("ignore", DeprecationWarning)
        got = utils.get_pkl_content(str(path))
        if path.name.startswith("numpy-2.") and np.__version__.startswith("1."):
            # numpy 1's pickle.load knows no numpy._core: the values as numpy 1 reads its own.
            want = pickle.loads(pickle.dumps(written_values(), protocol=protocol))
        else:
            with open(path, "rb") as file:
                want = pickle.load(file)
    assert capsys.readouterr().out.splitlines() == [
        f"📌 读取PKL文件：{path.name}", f"✅ PKL文件读取成功，数据结构包含： {list(want)}"]
    written = written_values()
    assert list(want) == list(written)
    for key in want:
        # same() compares dtypes by their states, where numpy 1 writes a date's missing
        # metadata as {}: the metadata of each dtype is compared as well.
        if same(got[key], want[key]) and metadata_of(got[key]) == metadata_of(want[key]):
            continue
        assert not all(map(metadata_readable, all_dtypes_of(want[key]))), key
        assert all(map(metadata_readable, all_dtypes_of(got[key]))), key
        assert same(got[key], pickle.loads(pickle.dumps(written[key], protocol=protocol))), key


def dtypes_of(value):
    """The dtypes of an array, a dtype or a list of them."""
    if isinstance(value, list):
        return [dtype for item in value for dtype in dtypes_of(item)]
    return [value] if isinstance(value, np.dtype) else [value.dtype]


def all_dtypes_of(value):
    """The dtypes of value and every field and subarray base in them."""
    found, pending = [], dtypes_of(value)
    while pending:
        dtype = pending.pop()
        found.append(dtype)
        pending += [dtype.fields[name][0] for name in dtype.names or ()]
        pending += [dtype.subdtype[0]] if dtype.subdtype else []
    return found


def metadata_of(value):
    """The metadata of all_dtypes_of(value), "unreadable" where numpy cannot give it."""
    return [dtype.metadata if metadata_readable(dtype) else "unreadable" for dtype in all_dtypes_of(value)]


def metadata_readable(dtype):
    try:
        dtype.metadata
    except TypeError:
        return False
    return True


@pytest.mark.skipif(np.__version__.startswith("1."), reason="numpy 1 reads its own forms as it wrote them")
@pytest.mark.parametrize("name", ["aligned", "aligned-subarray", "nested-aligned", "aligned-subarrays", "dates",
                                  "generic-dates", "generic-times", "generic-dates-field"])
def test_numpy_1_forms_that_numpy_2_reads_otherwise(name):
    # No aligned struct, nor subarray of one, keeps its aligned flag; each date keeps {}.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        got = utils.get_pkl_content(str(FOLDER / "numpy-1.26.4-protocol-2.pkl"))[name]
    dtypes = all_dtypes_of(got)
    assert not any(dtype.isalignedstruct or dtype.flags & 0x80 for dtype in dtypes)
    assert all(dtype.metadata == {} for dtype in dtypes if dtype.kind in "Mm")
    # What numpy 1 wrote holds one of them at least.
    written = all_dtypes_of(written_values()[name])
    assert any(dtype.isalignedstruct for dtype in written) or any(dtype.kind in "Mm" for dtype in written)
