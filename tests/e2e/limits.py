"""How long a test waits before it takes a wait for a hang. Each wait ends as soon as what it
waits for happens; this limit only ends a wait that nothing will end, so it is generous: a busy
machine, or one with two cores, stays far below it."""

HANG = 90  # seconds
