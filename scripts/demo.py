"""Builds a configuration and reports it (the end-to-end training demo grows with the booster)."""

import _tarnlight

cfg = _tarnlight.Config.from_dict({"objective": "binary", "tier": "2", "n_estimators": "200"})
print(_tarnlight.__doc__)
print(f"objective={cfg.objective} tier={cfg.tier} num_iterations={cfg.num_iterations} "
      f"learning_rate={cfg.learning_rate} num_tokens={cfg.num_tokens} num_heads={cfg.num_heads}")
