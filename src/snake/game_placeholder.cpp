// Keeps the game library non-empty while its modules are being written.
