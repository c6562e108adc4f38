"""Stand-in for the measurement system ``virelle`` (only its parameter service)."""
