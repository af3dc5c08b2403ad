// Which object of the in-process cluster or the MPI layer serves an engine instance: the
// node callbacks the engine calls receive only the instance. Any thread may ask, so every
// call takes the registry's lock.
#ifndef QVHOST_INSTANCE_REGISTRY_H
#define QVHOST_INSTANCE_REGISTRY_H

#include <mutex>
#include <unordered_map>

#include "qvadd_instance.h"

template <class T> class QVInstanceRegistry {
public:
    void add(const QVADDInstance *instance, T *object) {
        std::lock_guard<std::mutex> lk(mutex_);
        objects_[instance] = object;
    }
    void remove(const QVADDInstance *instance) {
        std::lock_guard<std::mutex> lk(mutex_);
        objects_.erase(instance);
    }
    // The instance's object, or null.
    T *find(const QVADDInstance *instance) {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = objects_.find(instance);
        return it == objects_.end() ? nullptr : it->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const QVADDInstance *, T *> objects_;
};

#endif
