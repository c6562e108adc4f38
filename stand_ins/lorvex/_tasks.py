"""The task types that name an analysis kind; the value is what travels."""

import enum


class TaskName(enum.Enum):
    """Analysis kinds of the classic service."""

    SPECTRUM2D = "spectrum2d"
    SPECTRUM = "spectrum"
    POWERSHIFT = "powershift"
    S21PEAK = "s21peak"
    S21PEAKMULTI = "s21peakmulti"
    S21VFLUX = "s21vflux"
    RABICOS = "rabicos"
    RAMSEY = "ramsey"
    T1FIT = "t1fit"
    T2FIT = "t2fit"
    OPTPIPULSE = "optpipulse"
    DRAG = "drag"
    SINGLESHOT = "singleshot"
    RB = "rb"
    DELTA = "delta"


class NNTaskName(enum.Enum):
    """Analysis kinds of the neural-network service."""

    SPECTRUM2D = "nn_spectrum2d"
    SPECTRUM = "nn_spectrum"
    POWERSHIFT = "nn_powershift"
    S21PEAK = "nn_s21peak"
    S21VFLUX = "nn_s21vflux"
