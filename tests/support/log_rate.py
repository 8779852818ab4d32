"""Reading the failure messages that a server writes at a bounded rate: each
line written stands for itself and for the lines of its kind held back before
it, which it counts in a suffix."""
import re

_HELD_BACK = re.compile(r" \(held back since the last message of this kind: (\d+)\)$")


def counted(messages, message):
    """How many failures the lines equal to `message` (with or without the
    held-back suffix) stand for, among the message texts `messages`."""
    total = 0
    for m in messages:
        match = _HELD_BACK.search(m)
        text, held = (m[:match.start()], int(match.group(1))) if match else (m, 0)
        if text == message:
            total += 1 + held
    return total
