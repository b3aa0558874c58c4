"""Peak resident memory of one call, measured in a fresh interpreter."""
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def peak_bytes(setup: str, run: str) -> float:
    """Bytes by which the resident set's high-water mark rises over the resident
    set just before ``run``, in a new process that first executes ``setup``
    (bench/ and examples/ on its path). The kernel's mark is reset through
    /proc/self/clear_refs, so what ``setup`` used does not count."""
    code = (f"import sys; sys.path[:0] = [{str(HERE)!r}, {str(HERE.parent / 'examples')!r}]; {setup}; "
            f"kb = lambda key: int(next(l for l in open('/proc/self/status') if l.startswith(key)).split()[1]); "
            f"open('/proc/self/clear_refs', 'w').write('5'); base = kb('VmRSS:'); {run}; "
            f"print((kb('VmHWM:') - base) * 1024)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])
