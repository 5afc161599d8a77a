;; Never ends on its own: only fuel or an interruption stops it.
(module
  (memory (export "memory") 1)
  (func (export "evaluate") (param i32 i32) (result i32)
    (loop $forever (br $forever))
    (i32.const 1))
  (func $down (export "recurse") (param i32) (result i32)
    (call $down (i32.add (local.get 0) (i32.const 1))))
  (func (export "grow") (param i32) (result i32)
    (memory.grow (local.get 0))))
