// Reference-counted objects and intrusive references.
//
// Contract the system relies on:
//  - A new object starts with a count of 0; the first Ref taken raises it to
//    1. The release that brings the count to 0 destroys the object through
//    its virtual destructor (FinalDecRef), exactly once.
//  - IncRef/DecRef are atomic and may be called from any thread. GetRefCount
//    is exact at the moment it is read: a caller that holds the only
//    reference sees 1 (copy-on-write relies on this).
//  - A Ref is not itself thread-safe: one Ref object must not be written by
//    one thread while another reads it, except through the Atomic* helpers,
//    which publish a slot once with a compare-and-swap.
//  - Copying an object never copies its count: the copy starts at 0.
//  - A weak reference never keeps its target alive; Lock() returns a strong
//    reference while the target is alive and an empty one once the last
//    strong reference has gone (including while it is being destroyed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace Kernix {

// The interface of every counted object. Classes that only declare an
// interface derive from it virtually; ObjectImpl supplies the count.
class Object {
public:
   virtual void IncRef() = 0;
   virtual void DecRef() = 0;
   virtual std::string ToString() const;
   virtual int32_t GetRefCount() const = 0;

protected:
   virtual ~Object() = default;
};

class ObjectImpl : public virtual Object {
public:
   ObjectImpl() noexcept
      : _refCount(0)
   {}
   ObjectImpl(const ObjectImpl&) noexcept
      : Object(),
        _refCount(0)
   {}
   ObjectImpl& operator=(const ObjectImpl&) noexcept { return *this; }

   void IncRef() override;
   void DecRef() override;
   std::string ToString() const override;
   int32_t GetRefCount() const override { return _refCount.load(std::memory_order_acquire); }

   // Takes a reference only while the count is above 0. Weak references use
   // it to refuse an object whose last strong reference is already gone.
   bool TryIncRef() noexcept;

protected:
   ~ObjectImpl() override = default;
   // Called by the IncRef that raises the count from 0 to 1.
   virtual void FirstIncRef() {}
   // Called by the DecRef that brings the count to 0; destroys the object.
   virtual void FinalDecRef();

   // For classes that override DecRef (objects that go back to a pool).
   int32_t DecRefCount() noexcept { return _refCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
   void ResetRefCount(int32_t value = 0) noexcept { _refCount.store(value, std::memory_order_release); }

private:
   std::atomic<int32_t> _refCount;
};

// An intrusive atomic count without virtual functions: the class T is deleted
// as a T when the last reference goes (T's own destructor decides whether
// that is virtual). T may hide DecRef with its own.
template <class T>
class Shared {
public:
   Shared() noexcept
      : _refCount(0)
   {}
   Shared(const Shared&) noexcept
      : _refCount(0)
   {}
   Shared& operator=(const Shared&) noexcept { return *this; }

   void IncRef() noexcept { _refCount.fetch_add(1, std::memory_order_relaxed); }
   void DecRef() noexcept
   {
      if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
         delete static_cast<T*>(this);
      }
   }
   int32_t GetRefCount() const noexcept { return _refCount.load(std::memory_order_acquire); }

protected:
   ~Shared() = default;

private:
   std::atomic<int32_t> _refCount;
};

// One counted reference, possibly empty.
template <class T>
class Ref {
public:
   using element_type = T;

   Ref() noexcept
      : _ptr(nullptr)
   {}
   Ref(std::nullptr_t) noexcept
      : _ptr(nullptr)
   {}
   Ref(T* p)
      : _ptr(p)
   {
      if (_ptr)
         _ptr->IncRef();
   }
   Ref(const Ref& o)
      : Ref(o._ptr)
   {}
   Ref(Ref&& o) noexcept
      : _ptr(o._ptr)
   {
      o._ptr = nullptr;
   }
   template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
   Ref(const Ref<U>& o)
      : Ref(static_cast<T*>(o.get()))
   {}
   template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
   Ref(Ref<U>&& o) noexcept
      : _ptr(o.Detach())
   {}
   ~Ref()
   {
      if (_ptr)
         _ptr->DecRef();
   }

   Ref& operator=(const Ref& o)
   {
      Reset(o._ptr);
      return *this;
   }
   Ref& operator=(Ref&& o) noexcept
   {
      if (this != &o) {
         T* old = _ptr;
         _ptr = o._ptr;
         o._ptr = nullptr;
         if (old)
            old->DecRef();
      }
      return *this;
   }
   Ref& operator=(T* p)
   {
      Reset(p);
      return *this;
   }
   Ref& operator=(std::nullptr_t)
   {
      Reset();
      return *this;
   }

   // Replaces the held object with p (taking a reference on p first, so that
   // assigning an object to the Ref that already holds it is safe).
   void Reset(T* p = nullptr)
   {
      if (p)
         p->IncRef();
      T* old = _ptr;
      _ptr = p;
      if (old)
         old->DecRef();
   }
   // Takes over a reference the caller already owns (no IncRef).
   static Ref Adopt(T* p) noexcept
   {
      Ref r;
      r._ptr = p;
      return r;
   }
   // Gives up the held reference without releasing it.
   T* Detach() noexcept
   {
      T* p = _ptr;
      _ptr = nullptr;
      return p;
   }

   T* get() const noexcept { return _ptr; }
   T* GetPtr() const noexcept { return _ptr; }
   T* operator->() const noexcept { return _ptr; }
   T& operator*() const noexcept { return *_ptr; }
   explicit operator bool() const noexcept { return _ptr != nullptr; }
   bool IsNull() const noexcept { return _ptr == nullptr; }
   void swap(Ref& o) noexcept { std::swap(_ptr, o._ptr); }

   // Atomic access to a Ref used as a shared slot.
   // AtomicGet: the object now in the slot (no reference taken).
   T* AtomicGet() const noexcept { return std::atomic_ref<T*>(const_cast<T*&>(_ptr)).load(std::memory_order_acquire); }
   // AtomicInstall: stores p (taking a reference) only if the slot is still
   // empty. Returns true when p was stored; on false the slot holds the
   // object another thread installed and p is untouched.
   bool AtomicInstall(T* p)
   {
      if (!p)
         return false;
      p->IncRef();
      T* expected = nullptr;
      if (std::atomic_ref<T*>(_ptr).compare_exchange_strong(expected, p, std::memory_order_acq_rel)) {
         return true;
      }
      p->DecRef();
      return false;
   }

private:
   T* _ptr;
};

template <class T, class U>
bool operator==(const Ref<T>& a, const Ref<U>& b) noexcept
{
   return a.get() == b.get();
}
template <class T>
bool operator==(const Ref<T>& a, std::nullptr_t) noexcept
{
   return !a;
}
template <class T, class U>
bool operator==(const Ref<T>& a, const U* b) noexcept
{
   return a.get() == b;
}
template <class T, class U>
bool operator<(const Ref<T>& a, const Ref<U>& b) noexcept
{
   return std::less<const void*>()(a.get(), b.get());
}

template <class T, class... A>
Ref<T> MakeRef(A&&... args)
{
   return Ref<T>(new T(std::forward<A>(args)...));
}

template <class T, class U>
Ref<T> DynamicCast(const Ref<U>& r)
{
   return Ref<T>(dynamic_cast<T*>(r.get()));
}

// A process-lifetime slot that is filled at most once, by compare-and-swap.
// Constant-initialised, so it may be used from other libraries' static
// initialisers. The object it holds is never released.
template <class T>
class StaticSingletonRef {
public:
   constexpr StaticSingletonRef() noexcept
      : _ptr(nullptr)
   {}
   StaticSingletonRef(const StaticSingletonRef&) = delete;
   StaticSingletonRef& operator=(const StaticSingletonRef&) = delete;

   T* Get() const noexcept { return _ptr.load(std::memory_order_acquire); }
   T* get() const noexcept { return Get(); }
   T* operator->() const noexcept { return Get(); }
   explicit operator bool() const noexcept { return Get() != nullptr; }
   // Stores p when the slot is empty, taking one reference that is kept for
   // the life of the process. Returns the object in the slot afterwards (p,
   // or the one another thread stored first).
   T* Install(T* p)
   {
      if (!p)
         return Get();
      p->IncRef();
      T* expected = nullptr;
      if (_ptr.compare_exchange_strong(expected, p, std::memory_order_acq_rel))
         return p;
      p->DecRef();
      return expected;
   }
   // Atomic compare-and-swap of the raw pointer, for callers that manage
   // the reference themselves (they take it before and drop it on failure).
   bool CompareAndSwap(T*& expected, T* desired) noexcept
   {
      return _ptr.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
   }

private:
   std::atomic<T*> _ptr;
};

// ---- weak references ------------------------------------------------------

namespace Detail {
// What a weak reference holds: a counted link that its target clears when
// the target's last strong reference goes.
class WeakLinkTarget {
public:
   virtual bool TryIncRefForWeak() noexcept = 0;

protected:
   ~WeakLinkTarget() = default;
};

class WeakLink : public Shared<WeakLink> {
public:
   explicit WeakLink(WeakLinkTarget* t)
      : _target(t)
   {}
   // Returns true and a new strong reference on the target when it is alive.
   bool Lock()
   {
      std::lock_guard<std::mutex> g(_mutex);
      return _target != nullptr && _target->TryIncRefForWeak();
   }
   void Clear()
   {
      std::lock_guard<std::mutex> g(_mutex);
      _target = nullptr;
   }
   bool IsAlive()
   {
      std::lock_guard<std::mutex> g(_mutex);
      return _target != nullptr;
   }

private:
   std::mutex _mutex;
   WeakLinkTarget* _target;
};
} // namespace Detail

template <class T>
class WeakRef;

// Adds weak-link support to a counted base (ObjectImpl or one derived from
// it). Thread-safe: weak references may be locked while the last strong
// reference is dropped on another thread.
template <class Base>
class WeakLinkableImpl : public Base, private Detail::WeakLinkTarget {
public:
   template <class... A>
   explicit WeakLinkableImpl(A&&... args)
      : Base(std::forward<A>(args)...)
   {}
   WeakLinkableImpl(const WeakLinkableImpl& o)
      : Base(o),
        Detail::WeakLinkTarget(),
        _link(nullptr)
   {}

   // Points a weak reference at this object.
   template <class T>
   void AttachWeakRef(WeakRef<T>& w, T* self)
   {
      w.Attach(GetLink(), self);
   }
   // Whether any weak reference was ever handed out.
   virtual bool HasLink() const { return _link.load(std::memory_order_acquire) != nullptr; }

   Ref<Detail::WeakLink> GetLink()
   {
      Detail::WeakLink* l = _link.load(std::memory_order_acquire);
      if (!l) {
         auto* fresh = new Detail::WeakLink(this);
         fresh->IncRef(); // the object's own reference
         Detail::WeakLink* expected = nullptr;
         if (_link.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            l = fresh;
         } else {
            fresh->DecRef();
            l = expected;
         }
      }
      return Ref<Detail::WeakLink>(l);
   }

protected:
   ~WeakLinkableImpl() override
   {
      if (Detail::WeakLink* l = _link.load(std::memory_order_acquire)) {
         l->Clear();
         l->DecRef();
      }
   }
   void FinalDecRef() override
   {
      if (Detail::WeakLink* l = _link.load(std::memory_order_acquire))
         l->Clear();
      Base::FinalDecRef();
   }

private:
   bool TryIncRefForWeak() noexcept override { return this->TryIncRef(); }
   std::atomic<Detail::WeakLink*> _link{nullptr};
};

// A reference that does not keep its target alive. Copyable; not itself
// thread-safe (like Ref).
template <class T>
class WeakRef {
public:
   WeakRef() = default;
   explicit WeakRef(T* p)
   {
      if (p)
         p->AttachWeakRef(*this, p);
   }
   WeakRef(const Ref<T>& r)
   {
      if (r)
         r->AttachWeakRef(*this, r.get());
   }
   WeakRef& operator=(const Ref<T>& r)
   {
      Reset();
      if (r)
         r->AttachWeakRef(*this, r.get());
      return *this;
   }

   // A strong reference to the target, or an empty one when it has gone.
   Ref<T> Lock() const
   {
      if (_link && _link->Lock())
         return Ref<T>::Adopt(_ptr);
      return Ref<T>();
   }
   bool Expired() const { return !_link || !_link->IsAlive(); }
   void Reset()
   {
      _link.Reset();
      _ptr = nullptr;
   }
   void Attach(Ref<Detail::WeakLink> link, T* p)
   {
      _link = std::move(link);
      _ptr = p;
   }

private:
   Ref<Detail::WeakLink> _link;
   T* _ptr = nullptr;
};

} // namespace Kernix

template <class T>
struct std::hash<Kernix::Ref<T>> {
   size_t operator()(const Kernix::Ref<T>& r) const noexcept { return std::hash<const void*>()(r.get()); }
};
