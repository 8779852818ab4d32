"""Reading the failure messages that a server writes at a bounded rate: each
line written stands for itself and for the lines of its kind held back before
it, which it counts in a suffix; a count that no later line of its kind came
to carry is written on a line of its own, the kind's template with "..." for
its values and "(N held back since the last message of this kind)"."""
import re

_CARRIED = re.compile(r" \(held back since the last message of this kind: (\d+)\)$")
_ALONE = re.compile(r" \((\d+) held back since the last message of this kind\)$")


def _pattern(kind):
    return re.compile("^" + ".*".join(map(re.escape, kind.split("{}"))) + "$", re.S)


def counted(messages, kind):
    """How many failures the lines of `kind` stand for among the message texts
    `messages`: `kind` is a message, or a template whose "{}" stand for any
    value."""
    pattern, total = _pattern(kind), 0
    for m in messages:
        alone = _ALONE.search(m)
        if alone:
            total += int(alone.group(1)) if m[:alone.start()] == kind.replace("{}", "...") else 0
            continue
        carried = _CARRIED.search(m)
        text, held = (m[:carried.start()], int(carried.group(1))) if carried else (m, 0)
        if pattern.match(text):
            total += 1 + held
    return total


def of_kind(messages, kind):
    """The message texts among `messages` that are lines of `kind`, the lines
    that report a count alone included."""
    pattern, alone = _pattern(kind), kind.replace("{}", "...")
    out = []
    for m in messages:
        a, c = _ALONE.search(m), _CARRIED.search(m)
        text = m[:a.start()] if a else m[:c.start()] if c else m
        if (a and text == alone) or (not a and pattern.match(text)):
            out.append(m)
    return out


_REFUSED = re.compile(r" \(connections refused since the last message: (\d+)\)$")


def refused(messages, template):
    """How many connections the refusal lines among `messages` stand for: a
    server refuses connections at its accept at a bounded rate, each line
    counting those refused since the last one; a count no later refusal came
    to carry is written alone. `template` is the server's receiving-failure
    message, whose "{}" the refusal fills."""
    kind = template.replace("{}", "no room for another connection: {}")
    total = 0
    for m in of_kind(messages, kind):
        carried = _REFUSED.search(m)
        total += int(carried.group(1)) if carried else counted([m], kind)
    return total

