// Board driver: filled in with the serial boards.
