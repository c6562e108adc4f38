"""Stand-in for the analysis-service client package ``lorvex``.

Only what tervane uses of the real package: the two service clients, the two
task-type enumerations and the two call wrappers; the plot managers live in
``lorvex.draw.pltmanager`` and ``lorvex.draw.plymanager``. See README.md.
"""

from lorvex._client import NervaloClient, VelmoraClient
from lorvex._tasks import NNTaskName, TaskName
from lorvex._wrappers import control_api_execution, handle_exceptions

__all__ = [
    "NervaloClient",
    "VelmoraClient",
    "NNTaskName",
    "TaskName",
    "handle_exceptions",
    "control_api_execution",
]
