;; wasm-interp's start-up cost, subtracted from its kernel times.
(module (func (export "run") (result i32) (i32.const 0)))
