"""The buffer-protocol holder of the runtime."""

import array

import pytest

from support import assert_no_leak


def test_buffer_view_matches_memoryview(runtime):
    data = memoryview(bytearray(24)).cast("d", (3,))[::2]
    m = memoryview(data)
    assert runtime.buffer_view(data, False) == (m.format, m.itemsize, m.shape, m.strides, False)


def test_refusals_raise_and_release_nothing(runtime):
    with pytest.raises(TypeError):
        runtime.buffer_view(3, False)
    with pytest.raises(BufferError):
        runtime.buffer_view(b"read only", True)
    data = bytearray(8)
    runtime.buffer_view(data, True)
    data.extend(b"x")  # released: a held export would refuse the resize
    assert_no_leak(lambda: runtime.buffer_view(array.array("i", [1, 2]), True))
