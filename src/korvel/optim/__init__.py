"""Optimizers for an MLP, used as torch.optim's are: build one on the
model, then at each step opt.zero_grad(), loss.backward(), opt.step().
Optimizer is the class they share."""
from korvel.optim._adam import Adam, AdamW
from korvel.optim._optimizer import Optimizer
from korvel.optim._sgd import SGD

__all__ = ["Adam", "AdamW", "Optimizer", "SGD"]
