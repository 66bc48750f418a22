#!/usr/bin/env python3
"""Times this build's whole commands against another build's, in turn.

On a shared machine the speed of a command drifts two to three times over a
day, so a figure taken at one time says little about a figure taken at
another. What holds is a ratio of two builds measured in the same minutes:
each round runs the baseline's command and then this build's, and the medians
of each are compared. Processor time is the child's own (user and system, from
wait4), which other load on the machine disturbs less than wall time.

    side_by_side.py BASELINE [--rounds N]

BASELINE is a folder holding an older build's ledshow-sim, ledshow-emu and
ledshow.elf, or a commit: it is then checked out beside the build
(build/baseline/COMMIT) and its release tools and image are built there.

Exit status: 0 after the table; 1 if a command fails or the baseline cannot
be built; 2 on bad arguments."""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = ("ledshow-sim", "ledshow-emu", "ledshow.elf")


def fail(message, status=1):
    print(f"side_by_side: {message}", file=sys.stderr)
    sys.exit(status)


def this_build():
    release = os.path.join(ROOT, "build", "release", "tools")
    return {"ledshow-sim": os.path.join(release, "ledshow-sim"),
            "ledshow-emu": os.path.join(release, "ledshow-emu"),
            "ledshow.elf": os.path.join(ROOT, "build", "arm", "ledshow.elf")}


def folder_build(folder):
    paths = {name: os.path.join(folder, name) for name in FILES}
    missing = [name for name, path in paths.items() if not os.path.isfile(path)]
    if missing:
        fail(f"{folder} has no {', '.join(missing)}")
    return paths


def commit_build(commit):
    """Builds the commit's release tools and image in a checkout of its own."""
    try:
        sha = subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", "--quiet", commit + "^{commit}"],
                             check=True, capture_output=True, text=True).stdout.strip()
    except subprocess.CalledProcessError:
        fail(f"{commit} is neither a folder nor a commit", 2)
    tree = os.path.join(ROOT, "build", "baseline", sha[:12])
    if not os.path.isdir(tree):
        # A checkout removed with build/ leaves git's record of it behind.
        subprocess.run(["git", "-C", ROOT, "worktree", "prune"], check=True)
        subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", tree, sha], check=True,
                       stdout=subprocess.DEVNULL)
    # The image is built without a compiler launcher, as `make firmware` is.
    env = {k: v for k, v in os.environ.items() if k not in ("CMAKE_CXX_COMPILER_LAUNCHER",
                                                             "CMAKE_C_COMPILER_LAUNCHER")}
    steps = [["make", "-C", tree, "firmware"],
             ["cmake", "--preset", "release"],
             ["cmake", "--build", "--preset", "release", "-j2", "--target", "ledshow-sim", "ledshow-emu"]]
    for step in steps:
        if subprocess.run(step, cwd=tree, env=env if step[0] == "make" else None,
                          stdout=subprocess.DEVNULL).returncode != 0:
            fail(f"cannot build {commit}: {' '.join(step)} failed")
    return {"ledshow-sim": os.path.join(tree, "build", "release", "tools", "ledshow-sim"),
            "ledshow-emu": os.path.join(tree, "build", "release", "tools", "ledshow-emu"),
            "ledshow.elf": os.path.join(tree, "build", "arm", "ledshow.elf")}


def timed(command):
    """Wall and processor seconds of one run of the command, its output dropped."""
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        fail(f"{' '.join(command)} exited {child.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def commands(build):
    return {"ledshow-sim --until 40000": [build["ledshow-sim"], "--until", "40000"],
            "ledshow-emu ledshow.elf --until 40000": [build["ledshow-emu"], build["ledshow.elf"], "--until", "40000"]}


def main():
    parser = argparse.ArgumentParser(description="This build's whole commands against a baseline's, in turn.")
    parser.add_argument("baseline", help="folder with ledshow-sim, ledshow-emu and ledshow.elf, or a commit")
    parser.add_argument("--rounds", type=int, default=7, help="rounds after a warm-up (default 7)")
    args = parser.parse_args()
    if args.rounds < 1:
        fail("--rounds must be at least 1", 2)
    new = this_build()
    for path in new.values():
        if not os.path.isfile(path):
            fail(f"{path} is not built")
    old = folder_build(args.baseline) if os.path.isdir(args.baseline) else commit_build(args.baseline)

    print(f"{args.rounds} rounds, baseline then this build, after one warm-up; "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'command':40} {'':9} {'baseline':>9} {'this':>9} {'ratio':>7}")
    for (name, old_command), new_command in zip(commands(old).items(), commands(new).values()):
        timed(old_command)
        timed(new_command)
        runs = {"old": [], "new": []}
        for _ in range(args.rounds):
            runs["old"].append(timed(old_command))
            runs["new"].append(timed(new_command))
        for column, label in ((0, "wall"), (1, "processor")):
            before = statistics.median(run[column] for run in runs["old"])
            after = statistics.median(run[column] for run in runs["new"])
            # Above 1: this build is that many times faster.
            print(f"{name:40} {label:9} {before:8.3f}s {after:8.3f}s {before / after:6.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
