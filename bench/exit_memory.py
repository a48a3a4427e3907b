#!/usr/bin/env python3
"""Memory of a short run, read just before it exits: runs the program (its output discarded)
under ptrace, stops it at its exit and prints "PEAK_RSS PSS PRIVATE" in kB: the peak RSS of the
program itself (VmHWM, counted from its exec, so not the pages of whoever started it), and PSS and
private pages as they are at the end.
Usage: bench/exit_memory.py PROGRAM [ARG...]"""
import ctypes
import os
import signal
import sys

PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_EVENT_EXIT = 0x40, 6

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def ptrace(request, pid, data=0):
    if libc.ptrace(request, pid, None, ctypes.c_void_p(data)) == -1:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def figures(pid):
    peak = 0
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            peak = int(line.split()[1])
    pss = private = 0
    for line in open(f"/proc/{pid}/smaps_rollup"):
        key, _, rest = line.partition(":")
        if key == "Pss":
            pss = int(rest.split()[0])
        elif key in ("Private_Clean", "Private_Dirty"):
            private += int(rest.split()[0])
    return peak, pss, private


def main():
    argv = sys.argv[1:]
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        ptrace(PTRACE_TRACEME, 0)
        os.execv(argv[0], argv)  # stops with SIGTRAP once the new program is in place
    _, status = os.waitpid(pid, 0)
    ptrace(PTRACE_SETOPTIONS, pid, PTRACE_O_TRACEEXIT)
    ptrace(PTRACE_CONT, pid)
    result = None
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            break
        sig = os.WSTOPSIG(status)
        if sig == signal.SIGTRAP and status >> 16 == PTRACE_EVENT_EXIT:
            result = figures(pid)
            sig = 0
        ptrace(PTRACE_CONT, pid, sig)
    if result is None:
        sys.exit("exit_memory: the program ended before it could be measured")
    print(*result)


main()
