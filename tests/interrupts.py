"""A Ctrl-C at a chosen call, for the tests of what a trainer leaves behind."""
import torch


def interrupt_first_call(obj, name, autograd="kept"):
    """obj.name raises KeyboardInterrupt the first time it is called, as a Ctrl-C there would;
    with autograd "left off", as one inside torch's own no_grad blocks leaves it."""
    real, calls = getattr(obj, name), []

    def interrupted(*args, **kwargs):
        calls.append(name)
        if len(calls) == 1:
            if autograd == "left off":
                torch.set_grad_enabled(False)
            raise KeyboardInterrupt
        return real(*args, **kwargs)
    setattr(obj, name, interrupted)
