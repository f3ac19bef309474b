"""korvel.load refuses damaged and hostile files with ValueError, at a cost
bounded by the model's own size: every array's header is read before its
data, and an array the model cannot take is never read."""
import io
import sys
import zipfile

import numpy as np
import pytest

import korvel
from korvel import MLP


def npy(dims, descr="<f4", data=b""):
    """An .npy member: a header claiming dims of descr, then data."""
    header = {"descr": descr, "fortran_order": False, "shape": dims}
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(buffer, header)
    return buffer.getvalue() + data


def archive(path, members, compression=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w", compression) as file:
        for name, content in members.items():
            file.writestr(name + ".npy", content)
    return path


def good_shape():
    """The members nin and sizes of MLP(2, [3, 1])."""
    return {"nin": npy((), "<i8", np.int64(2).tobytes()), "sizes": npy((2,), "<i8", np.array([3, 1]).tobytes())}


def huge_header(tmp_path):
    # 4 TiB of weights claimed, 8 bytes given.
    return archive(tmp_path / "w.npz", {**good_shape(), "weights": npy((2**40,), data=bytes(8))})


def many_sizes(tmp_path):
    sizes = npy((10**7,), "<i8", bytes(8 * 10**6))  # a header of 80 MB, 8 MB given
    return archive(tmp_path / "w.npz", {"nin": npy((), "<i8", bytes(8)), "sizes": sizes, "weights": npy((13,))},
                   zipfile.ZIP_DEFLATED)


def zip_bomb(tmp_path):
    # 40 MB of zeros in 40 KiB, behind a header of ten million weights.
    return archive(tmp_path / "w.npz", {**good_shape(), "weights": npy((10**7,), data=bytes(4 * 10**7))},
                   zipfile.ZIP_DEFLATED)


def many_members(tmp_path):
    return archive(tmp_path / "w.npz", {**good_shape(), "weights": npy((13,), data=bytes(52)),
                                        **{f"x{i}": npy((1,), data=bytes(4)) for i in range(5000)}})


def cut_weights(tmp_path):
    return archive(tmp_path / "w.npz", {**good_shape(), "weights": npy((13,), data=bytes(20))})


def objects(tmp_path):
    return archive(tmp_path / "w.npz", {**good_shape(), "weights": npy((13,), "|O", bytes(104))})


def many_dimensions(tmp_path):
    return archive(tmp_path / "w.npz", {**good_shape(), "weights": npy((1,) * 30)})


# (the file, words of the message)
HOSTILE = {
    "a header of 4 TiB": (huge_header, r"holds 'weights' as <f4 of shape \(1099511627776,\), not float32 of shape \(13,\)"),
    "ten million layer sizes": (many_sizes, r"holds 'sizes' as <i8 of shape \(10000000,\), not 2 layer sizes"),
    "a zip bomb": (zip_bomb, r"holds 'weights' as <f4 of shape \(10000000,\)"),
    "5,003 members": (many_members, "it holds 5003 members, where save writes at most 32"),
    "weights cut short": (cut_weights, "its array 'weights' is cut short"),
    "objects": (objects, r"holds 'weights' as \|O of shape \(13,\), not numbers"),
    "30 dimensions": (many_dimensions, r"of shape \(1, 1, \.\.\., 1\) of 30 dimensions"),
}


@pytest.mark.parametrize("make, message", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_files_are_refused(make, message, tmp_path):
    model = MLP(2, [3, 1])
    before = korvel.weights(model).tobytes()
    with pytest.raises(ValueError, match=message):
        korvel.load(model, make(tmp_path))
    assert korvel.weights(model).tobytes() == before


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak resident memory in KiB, as Linux gives it")
def test_refusing_them_costs_no_more_than_the_model(run_python, tmp_path):
    # In a child, so that its peak memory is the load's alone.
    paths = [make(tmp_path / name.replace(" ", "-")) for name, (make, _) in HOSTILE.items()
             if (tmp_path / name.replace(" ", "-")).mkdir() is None]
    result = run_python(
        f"""
        import resource, time
        import korvel
        model = korvel.MLP(2, [3, 1])
        start, peak = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for path in {[str(p) for p in paths]!r}:
            try:
                korvel.load(model, path)
            except ValueError:
                pass
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
        print(grown, time.perf_counter() - start)
        """
    )
    assert result.returncode == 0, result.stderr
    grown_kib, seconds = result.stdout.split()
    assert int(grown_kib) < 20 * 1024 and float(seconds) < 2.0, result.stdout
