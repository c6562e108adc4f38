"""Result files that numpy 1.26 and the newest numpy wrote (numpy_files/, made by
numpy_files/write.py) load as pickle.load gives them under the numpy that runs."""

import pickle
import warnings
from pathlib import Path

import pytest

import tervane.analysis.utils as utils
from same_values import same

FILES = sorted((Path(__file__).parent / "numpy_files").glob("*.pkl"))


def test_numpy_1_and_numpy_2_wrote_a_file_in_every_protocol():
    writers = {path.name.split("-protocol-")[0] for path in FILES}
    assert "numpy-1.26.4" in writers and any(writer.startswith("numpy-2.") for writer in writers)
    assert {path.name for path in FILES} == {f"{writer}-protocol-{n}.pkl" for writer in writers for n in range(6)}


@pytest.mark.parametrize("path", FILES, ids=[path.name for path in FILES])
def test_a_file_numpy_wrote_loads_as_pickle_loads_it(capsys, path):
    with warnings.catch_warnings():
        # numpy 2 warns of numpy 1's module names, whoever loads them.
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            with open(path, "rb") as file:
                want = pickle.load(file)
        except Exception as error:  # this numpy cannot make what the file holds
            want, failure = None, error
        else:
            failure = None
        got = utils.get_pkl_content(str(path))
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"📌 读取PKL文件：{path.name}"
    if failure is None:
        assert lines[1:] == [f"✅ PKL文件读取成功，数据结构包含： {list(want)}"], lines[1:]
        assert same(got, want)
    else:
        assert got is None, f"pickle.load failed with {failure!r}"
        assert len(lines) == 2 and lines[1].startswith("❌ 读取失败："), lines
