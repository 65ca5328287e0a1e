"""What /proc tells of processes, for the tests and their helper programs
(importing this module changes nothing)."""
import os


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state, parent,
    process group, session, ...), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as fh:
            raw = fh.read().decode(errors="replace")
    except OSError:
        return None
    # the command name is in parentheses and may itself hold blanks
    return raw[raw.rindex(")") + 2:].split()


def process_table():
    """pid -> (state, ppid, session id) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (fields := stat_fields(entry)) is not None:
            table[int(entry)] = (fields[0], int(fields[1]), int(fields[3]))
    return table


def live_descendants(root):
    """The live (not zombie) processes below `root`, in the order found."""
    table = process_table()
    found, todo = [], [root]
    while todo:
        parent = todo.pop()
        for pid, (state, ppid, _) in sorted(table.items()):
            if ppid == parent:
                todo.append(pid)
                if state != "Z":
                    found.append(pid)
    return found
