"""The peak resident memory that one call adds to a process (Linux)."""
import gc


def resident_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def added_peak_mb(call):
    """(call's result, the peak resident memory in MB above what the process held before it)."""
    gc.collect()
    # Linux resets the process's peak to its current resident memory on this write.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = resident_kb("VmRSS")
    result = call()
    return result, (resident_kb("VmHWM") - before) / 1024
