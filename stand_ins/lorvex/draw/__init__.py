"""Plot managers of the lorvex stand-in: pltmanager (PNG) and plymanager (HTML)."""
