// Simulated serial boards.
