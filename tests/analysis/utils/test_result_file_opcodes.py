"""Files of every opcode, well formed or corrupt: get_pkl_content prints and answers what
its steps give with pickle.load in place of the package's reader."""

import pytest

import tervane.analysis.utils as utils
from same_values import same, with_pickle_load


def in_a_dict(opcodes):
    """A protocol 2 file whose dict holds under "v" what the opcodes push."""
    return b"\x80\x02}X\x01\x00\x00\x00v" + opcodes + b"s."


FILES = {
    # Well formed, from every protocol's way of writing numbers, texts and containers.
    "int-and-bool-lines": b"(dI1\nI01\nI2\nI00\nI010\nI0x10\nI" + b"9" * 30 + b"\nd.",
    # A line that the C library reads no digit of, ended by a NUL: 0, so False in 3 bytes.
    "int-line-of-a-nul": b"(dI\x004\nI\x00\nd.",
    "long-lines": in_a_dict(b"(L12L\nL-5\nL0x10\nL" + b"7" * 40 + b"\nt"),
    "float-lines": in_a_dict(b"(F1.5\nFinf\nF-0.0\nt"),
    "binary-numbers": in_a_dict(b"(J\xff\xff\xff\xffK\xffM\xff\xff\x8a\x00\x8a\x01\xff\x8a\x09" + b"\x01" * 9
                                + b"\x8b\x02\x00\x00\x00\x00\x80G?\xf8\x00\x00\x00\x00\x00\x00t"),
    "python-2-strings": in_a_dict(b"(S'a\\x41\\n'\nS\"q\"\nT\x02\x00\x00\x00abU\x01cV\\u00e9\\x\nt"),
    "texts-and-bytes": in_a_dict(b"(X\x03\x00\x00\x00\xed\xa0\x80\x8c\x01a\x8d\x01" + b"\x00" * 7 + b"b"
                                 + b"B\x01\x00\x00\x00cC\x01d\x8e\x01" + b"\x00" * 7 + b"e\x96\x01" + b"\x00" * 7
                                 + b"ft"),
    "containers": in_a_dict(b"((]\x94(K\x01K\x02e}(K\x01K\x02u\x8f(K\x03\x90(K\x04\x91)lN\x85NN\x86NNN\x87t"),
    "memo-text-and-binary": in_a_dict(b"(X\x01\x00\x00\x00ap7\ng7\nq\x09h\x09r\x00\x00\x01\x00j\x00\x00\x01\x00"
                                      b"\x94h\x00t"),
    "marks-and-pops": in_a_dict(b"(N(N1(0N2\x86"),
    "frames": b"\x80\x04\x95\x06\x00\x00\x00\x00\x00\x00\x00}\x8c\x01kNs\x95\x01\x00\x00\x00\x00\x00\x00\x00.",
    "proto-0-dict": b"(dp0\nVk\np1\n(lp2\nI1\naI2\nas.",
    "readonly-bytes": in_a_dict(b"C\x01a\x98"),
    "set-and-frozenset-calls": in_a_dict(b"(c__builtin__\nset\n]K\x01a\x85Rc__builtin__\nfrozenset\n)Rt"),
    "instances-by-inst-and-obj": in_a_dict(b"((c__builtin__\ncomplex\nK\x01K\x02o(K\x00K\x00K\x00idatetime\n"
                                           b"timedelta\nt"),
    # One object under several references through the memo: a slot put again names its
    # newest object, two slots name one object (neither of which pickle writes itself).
    "memo-slot-put-again": in_a_dict(b"(]q\x00]q\x00h\x00h\x00t"),
    "one-object-in-two-memo-slots": in_a_dict(b"(]\x94\x94h\x00h\x01t"),
    "dict-holding-itself": in_a_dict(b"}q\x00X\x01\x00\x00\x00sh\x00s"),
    "one-bytearray-twice": in_a_dict(b"(\x96\x02\x00\x00\x00\x00\x00\x00\x00ab\x94h\x00t"),
    # Corrupt: truncated, unknown opcodes, stack and memo faults, bad arguments.
    "empty": b"",
    "no-stop": b"\x80\x02}",
    "cut-argument": b"\x80\x02J\x00\x00",
    "cut-text": b"\x80\x02X\x05\x00\x00\x00ab",
    "cut-line": b"(dp0\nVabc",
    "unknown-opcode": b"\x80\x02}\xff",
    "printable-unknown-opcode": b"z",
    "quote-opcode": b"'",
    "stack-underflow": b"\x80\x02.",
    "unexpected-mark": b"\x80\x02(.",
    "mark-under-a-tuple": b"N(N\x86.",
    "no-mark": b"\x80\x02]e.",
    "pop-mark-without-mark": b"1N.",
    "odd-dict": b"(Nd.",
    "odd-setitems": b"}(Nu.",
    "memo-missing": b"\x80\x02h\x05.",
    "memo-missing-text": b"g5\n.",
    "memo-index-not-a-number": b"gx\n.",
    "memo-index-too-large": b"g99999999999999999999999\n.",
    "negative-put": b"Np-1\n.",
    "put-with-empty-stack": b"q\x00.",
    "int-not-a-number": b"Ix\n.",
    "long-not-a-number": b"Lx\n.",
    "float-not-a-number": b"Fx\n.",
    "float-with-trailing-text": b"F1.0x\n.",
    "float-too-large": b"F1e999\n.",
    "empty-number-line": b"I\n.",
    "unquoted-string": b"Sabc\n.",
    "bad-string-escape": b"S'\\x4'\n.",
    "non-ascii-string": b"U\x01\xff.",
    "bad-utf8": b"X\x01\x00\x00\x00\xff.",
    "bad-raw-unicode-escape": b"V\\u12\n.",
    "negative-long4": b"\x8b\xff\xff\xff\xff.",
    "long4-beyond-the-file": b"\x80\x02\x8b\x00\x00\x00\x40ab.",
    "binunicode-beyond-the-file": b"X\xff\xff\xff\xffab.",
    "frame-beyond-the-file": b"\x80\x04\x95\x10\x00\x00\x00\x00\x00\x00\x00N.",
    "frame-past-the-largest-index": b"\x80\x04\x95\xff\xff\xff\xff\xff\xff\xff\x7fN.",
    "text-past-the-largest-index": b"\x80\x04\x8d\xff\xff\xff\xff\xff\xff\xff\x7fa.",
    "unsupported-protocol": b"\x80\x06N.",
    "persistent-id": b"Pabc\n.",
    "binary-persistent-id": b"NQ.",
    "extension-code-zero": b"\x82\x00.",
    "unregistered-extension": b"\x83\x34\x12.",
    "out-of-band-buffer": b"\x80\x05\x97.",
    "stack-global-of-no-text": b"\x80\x04NN\x93.",
    "newobj-of-no-type": b"\x80\x02N)\x81.",
    "newobj-ex-of-no-type": b"\x80\x04N)}\x92.",
    "reduce-with-no-arguments": b"R.",
    "obj-without-items": b"(o.",
    "unhashable-key": b"}]Ns.",
    "unhashable-member": b"(]\x91.",
    "global-name-not-utf8": b"c\xff\nx\n.",
    "inst-name-not-ascii": b"(i\xc3\xa9\nx\n.",
    "append-to-a-list-under-a-mark": b"](Na.",
    "setitem-into-a-dict-under-a-mark": b"}(NNs.",
    "additems-into-a-set-under-marks": b"\x80\x04\x8f((N\x90.",
    "a-list-has-no-keys": b"\x80\x02]N\x85.",
    # States whose month (a time's hour) is out of range, which the constructors take as
    # their first field instead.
    "date-state-of-month-13": in_a_dict(b"cdatetime\ndate\nC\x04\x07\xe4\x0d\x01\x85R"),
    "date-text-state-of-month-0": in_a_dict(b"cdatetime\ndate\nX\x04\x00\x00\x00\x07\x60\x00\x01\x85R"),
    "time-state-of-hour-24": in_a_dict(b"cdatetime\ntime\nC\x06\x18\x00\x00\x00\x00\x00\x85R"),
    "datetime-state-of-month-13": in_a_dict(b"cdatetime\ndatetime\nC\x0a\x07\xe4\x8d\x01" + b"\x00" * 6 + b"\x85R"),
}


@pytest.mark.parametrize("data", FILES.values(), ids=FILES.keys())
def test_a_file_answers_as_its_steps_with_pickle_load(tmp_path, capsys, data):
    path = tmp_path / "result.pkl"
    path.write_bytes(data)
    line, want = with_pickle_load(path)
    got = utils.get_pkl_content(str(path))
    assert capsys.readouterr().out.splitlines() == ["📌 读取PKL文件：result.pkl", *line.splitlines()]
    assert same(got, want)
