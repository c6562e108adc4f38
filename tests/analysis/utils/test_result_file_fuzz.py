"""Random bit flips of small valid result files: get_pkl_content must answer each one
with its success line or a failure line that gives a reason, and never crash, hang or
exhaust memory.

The test runs four hundred cases in four child processes. The long run gives each
case a child process of its own and counts the answers:

    python tests/analysis/utils/test_result_file_fuzz.py CASES [SEED]
"""

import collections
import concurrent.futures
import os
import pickle
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TESTS))  # also when run on its own
from support import with_memory_cap  # noqa: E402
LIMIT = 3 << 30  # bytes of address space for a child
TIMEOUT = 120  # seconds for a child

CHILD = with_memory_cap(
    LIMIT,
    "for path in sys.argv[1:]:\n"
    "    print('case', path, flush=True)\n"
    "    answer = utils.get_pkl_content(path)\n"
    "    print('answer', type(answer).__name__, flush=True)\n",
)


def seed_files():
    """Small valid result files under the protocols that numpy arrays are saved with."""
    results = [
        {"x": np.linspace(0, 1, 5)},
        {"results": [{"status": "success", "params_list": [np.array([0.5, 0.1, 2e-5, 1.35e7])],
                      "r2_list": [np.float64(0.95)], "peaks": [np.arange(3, dtype=np.int32)],
                      "labels": np.array(["Q1", None], dtype=object),
                      "fields": np.zeros(2, [("x", "f8"), ("n", "i4")])}]},
    ]
    return [pickle.dumps(result, protocol=protocol) for result in results for protocol in (2, 4, 5)]


def cases(count, seed):
    """count seed files with one to four random bits flipped each."""
    rng = random.Random(seed)
    seeds = seed_files()
    made = []
    for _ in range(count):
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        made.append(bytes(data))
    return made


def written(folder, datas):
    paths = []
    for i, data in enumerate(datas):
        paths.append(folder / f"{i}.pkl")
        paths[-1].write_bytes(data)
    return paths


def run_child(paths):
    """get_pkl_content of each file in turn, in a fresh interpreter with limited memory."""
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONWARNINGS="ignore")
    environment["PYTHONPATH"] = os.pathsep.join([str(TESTS.parent / "stand_ins"), environment.get("PYTHONPATH", "")])
    command = [sys.executable, "-c", CHILD, *map(str, paths)]
    try:
        return subprocess.run(command, capture_output=True, text=True, env=environment, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as expired:
        return subprocess.CompletedProcess(command, "timed out", str(expired.stdout or ""), "")


def fault_of(done, paths):
    """None when every file got its answer, every failure line its reason, and the child
    ended cleanly; else what happened."""
    lines = done.stdout.splitlines()
    answered = sum(line.startswith("answer ") for line in lines)
    unexplained = [line for line in lines if line.strip() == "❌ 读取失败："]
    if done.returncode == 0 and answered == len(paths) and not done.stderr.strip() and not unexplained:
        return None
    last = [line for line in lines if line.startswith("case ")][-1:]
    reasonless = " with a failure line without a reason" if unexplained else ""
    return f"exit {done.returncode}{reasonless} at {last}: {done.stderr[-1500:]}"


def test_bit_flips_of_result_files_are_answered(tmp_path):
    paths = written(tmp_path, cases(400, seed=16))
    batches = [paths[i::4] for i in range(4)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        found = [fault_of(done, batch) for batch, done in zip(batches, pool.map(run_child, batches))]
    assert found == [None] * 4


def main(count, seed):
    paths = written(Path(tempfile.mkdtemp(prefix="result-fuzz-")), cases(count, seed))
    answers, faults = collections.Counter(), []
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for path, done in zip(paths, pool.map(lambda path: run_child([path]), paths)):
            fault = fault_of(done, [path])
            if fault:
                faults.append(f"{path}: {fault}")
                continue
            line = next(line for line in done.stdout.splitlines() if line.startswith(("✅", "❌")))
            answers[line[:70]] += 1
    print(f"{count} cases, seed {seed}: {len(faults)} faults, {sum(answers.values())} answered")
    for line, times in answers.most_common():
        print(f"{times:6d}  {line}")
    print("\n".join(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 16))
