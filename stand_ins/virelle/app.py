"""Stand-in for ``virelle.app``: the parameter service object ``s``.

Parameters live in memory under their dotted keys ("gate.R.Q1.params.amp").
"""


class ParameterService:
    """An in-memory parameter tree addressed by dotted keys."""

    def __init__(self, parameters=None):
        self.parameters = dict(parameters or {})

    def update(self, key, value):
        """Sets the parameter at key to value."""
        self.parameters[key] = value

    def query(self, key):
        """The value of the parameter at key, or None for a key never set."""
        return self.parameters.get(key)


s = ParameterService()
