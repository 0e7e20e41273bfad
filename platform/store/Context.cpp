#include "platform/store/Context.h"

#include "platform/foundation/Log.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace quillan::store {

using foundation::Error;
using foundation::Exception;
using foundation::Value;

namespace {

std::atomic<std::int64_t> nextTemporaryKey{-1};

// Rows written by one insert statement of a save (fewer when the entity has many columns).
constexpr std::size_t kRowsPerInsert = 32;

// The entity's single-row insert made to write rows rows. "OR FAIL": a statement that could stop
// half-way through its rows with the ones before kept would have SQLite copy every page it
// touches to a statement journal first, so that it can undo just that statement; a save never
// keeps a failed statement's rows anyway (it rolls the whole transaction back).
std::string insertRowsSql(const std::string& insertOne, std::size_t rows) {
    constexpr std::string_view kInsert = "INSERT ";
    const std::size_t values = insertOne.rfind(" VALUES ");
    const std::string_view tuple = std::string_view(insertOne).substr(values + 8);
    std::string sql;
    sql.reserve(insertOne.size() + 8 + (rows - 1) * (tuple.size() + 2));
    sql += "INSERT OR FAIL ";
    sql += std::string_view(insertOne).substr(kInsert.size());
    for (std::size_t r = 1; r < rows; ++r) {
        sql += ", ";
        sql += tuple;
    }
    return sql;
}

Error fetchError(const std::string& message) {
    return Error::withDescription("NSCocoaErrorDomain", 134060, message);
}

} // namespace

ManagedObjectContext::ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator)
    : coordinator_(std::move(coordinator)) {
    if (!coordinator_)
        throw Exception(foundation::kInvalidArgumentException, "a context needs a persistent store coordinator");
    model_ = coordinator_->managedObjectModel().get();
    epoch_ = coordinator_->storeEpoch();
}

// After the store file was destroyed, the objects read from it have no rows any more and their
// keys will be handed out again: forget them (unsaved new objects stay).
void ManagedObjectContext::syncEpochLocked() const {
    std::uint64_t now = coordinator_->storeEpoch();
    if (now == epoch_) return;
    epoch_ = now;
    auto* self = const_cast<ManagedObjectContext*>(this);
    for (auto it = self->registered_.begin(); it != self->registered_.end();) {
        ManagedObject& o = *it->second;
        if (o.inserted_) {
            ++it;
            continue;
        }
        for (auto& v : o.attrs_) v = Value();
        self->detachLocked(o);
        it = self->registered_.erase(it);
    }
    self->updated_.clear();
    self->deleted_.clear();
}

ManagedObjectContext::~ManagedObjectContext() { reset(); }

void ManagedObjectContext::reset() {
    std::lock_guard lock(mutex_);
    for (auto& [key, o] : registered_) detachLocked(*o);
    // New objects are let go in the order they were made, each as soon as it is detached: the
    // objects made together (an entry, its links and its position) then go together, while
    // their memory is still at hand, rather than in a second walk over all of them.
    for (auto& o : inserted_) {
        detachLocked(*o);
        o.reset();
    }
    registered_.clear();
    inserted_.clear();
    updated_.clear();
    deleted_.clear();
}

std::size_t ManagedObjectContext::registeredObjectCount() const {
    std::lock_guard lock(mutex_);
    return registered_.size();
}

// Drops every reference the object holds (relationships form cycles) and cuts it loose.
void ManagedObjectContext::detachLocked(ManagedObject& o) {
    for (auto& t : o.toOne_) t.reset();
    for (auto& m : o.toMany_) {
        m.clear();
        m.loaded = false;
    }
    o.context_ = nullptr;
}

void ManagedObjectContext::prepareObject(ManagedObject& o, const EntityDescription* entity, std::int64_t pk) {
    o.context_ = this;
    o.entity_ = entity;
    o.pk_ = pk;
    o.attrs_.reset(entity->attributes().size());
    // The object is new from its entity's factory: its bookkeeping only needs its sizes.
    o.attrChanged_.sizeEmpty(entity->attributes().size());
    o.toOne_.sizeEmpty(entity->toOneRelationships().size());
    o.toOneChanged_.sizeEmpty(entity->toOneRelationships().size());
    o.toMany_.sizeEmpty(entity->toManyRelationships().size());
}

std::shared_ptr<ManagedObject> ManagedObjectContext::insertNewObject(std::string_view entityName) {
    const EntityDescription* entity = model_->entity(entityName);
    if (!entity)
        throw Exception(foundation::kInternalInconsistencyException,
                        "+entityForName: could not locate an entity named '" + std::string(entityName) +
                            "' in this model.");
    if (entity->isAbstract())
        throw Exception(foundation::kInvalidArgumentException,
                        "Cannot create an instance of the abstract entity '" + entity->name() + "'.");
    std::lock_guard lock(mutex_);
    syncEpochLocked();
    std::shared_ptr<ManagedObject> o;
    {
        detail::ArenaScope scope(arena_);
        o = entity->makeObject();
    }
    prepareObject(*o, entity, nextTemporaryKey.fetch_sub(1));
    o->loaded_ = true;
    o->inserted_ = true;
    for (auto& m : o->toMany_) m.loaded = true; // nothing in the store can point at it yet
    inserted_.push_back(o); // registered by key once saved

    return o;
}

std::shared_ptr<ManagedObject> ManagedObjectContext::registerLocked(const EntityDescription* entity, std::int64_t pk) {
    Key key{entity->rootEntity(), pk};
    auto it = registered_.find(key);
    if (it != registered_.end()) return it->second;
    if (pk <= 0) { // temporary: only this context's own new objects answer
        for (auto& o : inserted_)
            if (o->pk_ == pk && o->entity_->rootEntity() == key.root) return o;
        return nullptr;
    }
    auto o = entity->makeObject();
    prepareObject(*o, entity, pk);
    registered_[key] = o;
    return o;
}

std::shared_ptr<ManagedObject> ManagedObjectContext::objectWithID(const ObjectID& id) {
    if (id.isNull() || model_->entity(id.entity->name()) != id.entity || id.entity->isAbstract()) return nullptr;
    std::lock_guard lock(mutex_);
    syncEpochLocked();
    return registerLocked(id.entity, id.pk);
}

void ManagedObjectContext::checkOwn(const ManagedObject& o) const {
    if (o.context_ != this)
        throw Exception(foundation::kInvalidArgumentException,
                        "Illegal attempt to use an object of another context (entity " +
                            (o.entity_ ? o.entity_->name() : std::string("?")) + ")");
}

void ManagedObjectContext::fillFromRow(ManagedObject& o, SqliteStatement& st, bool keepChanges,
                                       std::uint64_t generation) const {
    const auto& attrs = o.entity_->attributes();
    int col = 2;
    for (std::size_t i = 0; i < attrs.size(); ++i, ++col) {
        if (keepChanges && o.attrChanged_[i]) continue;
        o.attrs_[i] = st.value(col, attrs[i].type);
        o.attrChanged_[i] = 0;
    }
    const auto& ones = o.entity_->toOneRelationships();
    auto* self = const_cast<ManagedObjectContext*>(this);
    for (std::size_t i = 0; i < ones.size(); ++i, ++col) {
        if (keepChanges && o.toOneChanged_[i]) continue;
        std::shared_ptr<ManagedObject> target;
        if (!st.isNull(col)) target = self->registerLocked(ones[i]->destination, st.integer(col));
        o.toOne_[i] = std::move(target);
        o.toOneChanged_[i] = 0;
    }
    o.loaded_ = true;
    o.missing_ = false;
    o.snapshot_ = generation;
}

void ManagedObjectContext::loadRowLocked(ManagedObject& o, bool keepChanges) const {
    coordinator_->withDatabase([&](SqliteDb& db) {
        std::unique_ptr<SqliteStatement> st;
        Error error;
        std::uint64_t generation = coordinator_->generation();
        if (db.prepare("SELECT " + o.entity_->selectColumns() + " FROM \"" + o.entity_->table() + "\" WHERE Z_PK = ?",
                       st, &error)) {
            st->bindInt(1, o.pk_);
            if (st->step(&error)) {
                fillFromRow(o, *st, keepChanges, generation);
                return;
            }
        }
        if (!error.domain.empty()) QLOG(this, "Store read failed: %s", error.localizedDescription().c_str());
        // No such row (deleted elsewhere, or the store was wiped): the object reads as empty.
        for (std::size_t i = 0; i < o.attrs_.size(); ++i)
            if (!keepChanges || !o.attrChanged_[i]) o.attrs_[i] = Value();
        for (std::size_t i = 0; i < o.toOne_.size(); ++i)
            if (!keepChanges || !o.toOneChanged_[i]) o.toOne_[i].reset();
        o.loaded_ = true;
        o.missing_ = true;
        o.snapshot_ = generation;
    });
}

// Makes sure the object's values are read and current: a fault reads its row; a clean object
// re-reads it when another context saved a change to it since.
void ManagedObjectContext::fireFaultLocked(ManagedObject& o) const {
    if (o.inserted_ || !o.context_) return;
    if (!o.loaded_) {
        loadRowLocked(o, true);
        return;
    }
    if (o.snapshot_ >= coordinator_->generation()) return;
    bool dirty = false;
    for (char c : o.attrChanged_) dirty = dirty || c;
    for (char c : o.toOneChanged_) dirty = dirty || c;
    if (dirty || o.deleted_) return; // local changes win until saved or refreshed
    bool stale = false;
    std::uint64_t now = 0;
    coordinator_->withDatabase([&](SqliteDb&) {
        now = coordinator_->generation();
        stale = coordinator_->rowChangedSinceLocked(o.entity_->rootEntity(), o.pk_, o.snapshot_);
    });
    if (stale) loadRowLocked(o, false);
    else o.snapshot_ = now;
}

void ManagedObjectContext::markDirty(ManagedObject& o) {
    if (!o.inserted_ && !o.deleted_) updated_.insert(&o);
}

const std::vector<std::shared_ptr<ManagedObject>>& ManagedObjectContext::toManyLocked(ManagedObject& o,
                                                                                       const RelationshipDescription* r) {
    auto& cache = o.toMany_[static_cast<std::size_t>(r->slot)];
    const EntityDescription* dest = r->destination;
    if (cache.loaded && !o.inserted_ && o.pk_ > 0) {
        bool stale = false;
        if (cache.version < coordinator_->generation())
            coordinator_->withDatabase([&](SqliteDb&) {
                stale = coordinator_->tableChangedSinceLocked(dest->rootEntity(), cache.version);
                if (!stale) cache.version = coordinator_->generation();
            });
        if (stale) cache.loaded = false;
    }
    if (cache.loaded) {
        if (cache.holes) {
            // Closes the gaps removals left, keeping the members' order.
            std::erase(cache.members, nullptr);
            cache.positions.reset();
            cache.holes = 0;
        }
        return cache.members;
    }

    // Members in the store: rows whose inverse key points at this object.
    std::vector<std::shared_ptr<ManagedObject>> members;
    std::uint64_t generation = 0;
    if (o.pk_ > 0) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        coordinator_->withDatabase([&](SqliteDb& db) {
            generation = coordinator_->generation();
            std::unique_ptr<SqliteStatement> st;
            Error error;
            if (!db.prepare("SELECT Z_PK, Z_ENT FROM \"" + dest->table() + "\" WHERE \"" + r->inverse->column + "\" = ?",
                            st, &error)) {
                QLOG(this, "Store read failed: %s", error.localizedDescription().c_str());
                return;
            }
            st->bindInt(1, o.pk_);
            while (st->step(&error)) rows.emplace_back(st->integer(0), st->text(1));
            if (!error.domain.empty()) QLOG(this, "Store read failed: %s", error.localizedDescription().c_str());
        });
        for (auto& [pk, entityName] : rows) {
            const EntityDescription* e = model_->entity(entityName);
            if (!e || !e->isKindOf(dest)) continue;
            auto m = registerLocked(e, pk);
            if (!m || m->deleted_) continue;
            std::size_t slot = static_cast<std::size_t>(r->inverse->slot);
            if (m->loaded_ && m->toOneChanged_[slot] && m->toOne_[slot].get() != &o) continue; // moved away here
            members.push_back(std::move(m));
        }
    }
    // Objects of this context that were pointed at it but are not saved that way yet.
    std::size_t slot = static_cast<std::size_t>(r->inverse->slot);
    auto consider = [&](ManagedObject* m) {
        if (m->deleted_ || !m->entity_->isKindOf(dest) || !m->toOneChanged_[slot] || m->toOne_[slot].get() != &o) return;
        for (auto& existing : members)
            if (existing.get() == m) return;
        members.push_back(m->shared_from_this());
    };
    for (auto& m : inserted_) consider(m.get());
    for (ManagedObject* m : updated_) consider(m);
    cache.clear();
    cache.members = std::move(members);
    cache.loaded = true;
    cache.version = generation;
    return cache.members;
}

void ManagedObjectContext::setToOneRawLocked(ManagedObject& o, const RelationshipDescription* r,
                                             const std::shared_ptr<ManagedObject>& target) {
    fireFaultLocked(o);
    auto& slot = o.toOne_[static_cast<std::size_t>(r->slot)];
    if (slot == target) return;
    slot = target;
    o.toOneChanged_[static_cast<std::size_t>(r->slot)] = 1;
    markDirty(o);
}

namespace {
// Short lists are searched; a long one gets an index of positions at its first removal, and each
// removal leaves a hole the next read closes.
constexpr std::size_t kIndexedMembers = 64;

template <class ToManyCache> void removeMember(ToManyCache& cache, const ManagedObject* m) {
    auto& members = cache.members;
    if (!cache.indexed() && cache.holes == 0 && members.size() < kIndexedMembers) {
        std::erase_if(members, [&](auto& x) { return x.get() == m; });
        return;
    }
    if (!cache.indexed()) {
        if (!cache.positions) cache.positions = std::make_unique<std::unordered_map<const ManagedObject*, std::size_t>>();
        cache.positions->reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i)
            if (members[i]) cache.positions->emplace(members[i].get(), i);
    }
    auto it = cache.positions->find(m);
    if (it == cache.positions->end()) return;
    members[it->second].reset();
    cache.positions->erase(it);
    ++cache.holes;
}

template <class ToManyCache> void addMember(ToManyCache& cache, std::shared_ptr<ManagedObject> m) {
    if (cache.indexed()) cache.positions->emplace(m.get(), cache.members.size());
    cache.members.push_back(std::move(m));
}
} // namespace

void ManagedObjectContext::setToOneLocked(ManagedObject& o, const RelationshipDescription* r,
                                          const std::shared_ptr<ManagedObject>& target) {
    checkOwn(o);
    if (target) {
        checkOwn(*target);
        if (!target->entity_->isKindOf(r->destination))
            throw Exception(foundation::kInvalidArgumentException,
                            "Unacceptable type of value for to-one relationship: property = \"" + r->name +
                                "\"; desired type = " + r->destination->name() + "; given type = " +
                                target->entity_->name() + ".");
    }
    fireFaultLocked(o);
    std::shared_ptr<ManagedObject> old = o.toOne_[static_cast<std::size_t>(r->slot)];
    if (old == target) return;
    const RelationshipDescription* inv = r->inverse;
    if (inv && inv->toMany) {
        if (old) {
            auto& cache = old->toMany_[static_cast<std::size_t>(inv->slot)];
            if (cache.loaded) removeMember(cache, &o);
        }
        if (target) {
            // It cannot be a member already: members point at their owner, and it pointed elsewhere.
            auto& cache = target->toMany_[static_cast<std::size_t>(inv->slot)];
            if (cache.loaded) addMember(cache, o.shared_from_this());
        }
    } else if (inv) { // one-to-one: both sides hold a key
        if (old) setToOneRawLocked(*old, inv, nullptr);
        if (target) {
            fireFaultLocked(*target);
            auto previous = target->toOne_[static_cast<std::size_t>(inv->slot)];
            if (previous && previous.get() != &o) setToOneRawLocked(*previous, r, nullptr);
            setToOneRawLocked(*target, inv, o.shared_from_this());
        }
    }
    setToOneRawLocked(o, r, target);
}

void ManagedObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object) {
    if (!object) return;
    std::lock_guard lock(mutex_);
    syncEpochLocked();
    checkOwn(*object);
    deleteLocked(object);
}

void ManagedObjectContext::deleteLocked(const std::shared_ptr<ManagedObject>& object) {
    ManagedObject& o = *object;
    if (o.deleted_) return;
    fireFaultLocked(o);
    o.deleted_ = true;
    updated_.erase(&o);
    if (!o.inserted_) deleted_.push_back(object);

    for (const RelationshipDescription* r : o.entity_->toManyRelationships()) {
        auto members = toManyLocked(o, r); // copy: the cache changes below
        for (auto& m : members) {
            if (r->deleteRule == DeleteRule::Cascade) deleteLocked(m);
            else setToOneRawLocked(*m, r->inverse, nullptr);
        }
        auto& cache = o.toMany_[static_cast<std::size_t>(r->slot)];
        cache.clear();
        cache.loaded = true;
    }
    for (const RelationshipDescription* r : o.entity_->toOneRelationships()) {
        auto target = o.toOne_[static_cast<std::size_t>(r->slot)];
        if (!target) continue;
        if (r->inverse && r->inverse->toMany) {
            auto& cache = target->toMany_[static_cast<std::size_t>(r->inverse->slot)];
            if (cache.loaded) removeMember(cache, &o);
        } else if (r->inverse && !target->deleted_) {
            setToOneRawLocked(*target, r->inverse, nullptr);
        }
        if (r->deleteRule == DeleteRule::Cascade) deleteLocked(target);
    }
    // Keys without an inverse that point at it from objects of this context let go of it (the
    // rows of the store are cleared at save); a deleted holder keeps it for its didSave.
    for (const RelationshipDescription* r : model_->allToOneRelationships()) {
        if (r->inverse || !o.entity_->isKindOf(r->destination)) continue;
        auto release = [&](ManagedObject& holder) {
            if (holder.deleted_ || !holder.loaded_ || !holder.entity_->isKindOf(r->owner)) return;
            if (holder.toOne_[static_cast<std::size_t>(r->slot)].get() == &o) setToOneRawLocked(holder, r, nullptr);
        };
        for (auto& [key, holder] : registered_) release(*holder);
        for (auto& holder : inserted_) release(*holder);
    }
}

bool ManagedObjectContext::hasChanges() const {
    std::lock_guard lock(mutex_);
    for (auto& o : inserted_)
        if (!o->deleted_) return true;
    return !updated_.empty() || !deleted_.empty();
}

bool ManagedObjectContext::save(Error* error) {
    std::lock_guard lock(mutex_);
    syncEpochLocked();
    std::vector<ManagedObject*> updates;
    for (ManagedObject* o : updated_) {
        bool changed = false;
        for (char c : o->attrChanged_) changed = changed || c;
        for (char c : o->toOneChanged_) changed = changed || c;
        if (changed) updates.push_back(o);
    }
    if (inserted_.empty() && updates.empty() && deleted_.empty()) return true;

    bool ok = true;
    Error failure;
    std::uint64_t generation = 0;
    // The key a to-one is written as: 0 (none) when it points at nothing that will have a row.
    auto keyOf = [](const std::shared_ptr<ManagedObject>& target) -> std::int64_t {
        std::int64_t key = 0;
        if (target && !target->deleted_) key = target->pk_ > 0 ? target->pk_ : target->pendingPk_;
        return key > 0 ? key : 0;
    };
    auto bindKey = [&](SqliteStatement& st, int index, const std::shared_ptr<ManagedObject>& target) {
        if (std::int64_t key = keyOf(target)) st.bindInt(index, key);
        else st.bindNull(index);
    };

    coordinator_->withDatabase([&](SqliteDb& db) {
        auto check = [&](bool step) {
            if (!step) ok = false;
            return ok;
        };
        if (!check(coordinator_->prepareSaveLocked(!deleted_.empty(), &failure))) return;
        if (!check(db.exec("BEGIN IMMEDIATE", &failure))) return;
        std::vector<PersistentStoreCoordinator::RowChange> changes;
        changes.reserve(updates.size() + deleted_.size() + 8);

        // One walk over the new objects (held by inserted_ until the save is over) gives each its
        // key, in the order they were made, and its place among its entity's rows: every later
        // walk goes over the rows of one entity at a time, and the objects are read from memory
        // once less. Keys for new rows come from a counter kept in the store, so a key is never
        // reused, even after its row was deleted.
        struct RootKeys {
            const EntityDescription* root;
            std::int64_t first;
            std::int64_t next;
            bool stored; // the counter has its row
        };
        std::vector<RootKeys> roots;
        std::vector<std::pair<const EntityDescription*, std::vector<ManagedObject*>>> groups;
        std::size_t group = 0, keys = 0;
        for (std::size_t m = 0; m < inserted_.size(); ++m) {
            ManagedObject* o = inserted_[m].get();
            if (m + 4 < inserted_.size()) __builtin_prefetch(inserted_[m + 4].get());
            if (o->deleted_) continue;
            if (groups.empty() || groups[group].first != o->entity_) {
                group = static_cast<std::size_t>(
                    std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == o->entity_; }) -
                    groups.begin());
                if (group == groups.size()) groups.emplace_back(o->entity_, std::vector<ManagedObject*>{});
                const EntityDescription* root = o->entity_->rootEntity();
                keys = static_cast<std::size_t>(
                    std::find_if(roots.begin(), roots.end(), [&](auto& k) { return k.root == root; }) - roots.begin());
                if (keys == roots.size()) {
                    std::unique_ptr<SqliteStatement> st;
                    std::int64_t max = 0;
                    if (!check(db.prepare("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = ?", st, &failure))) break;
                    st->bindTextBorrowing(1, root->name());
                    const bool stored = st->step(&failure);
                    if (stored) max = st->integer(0);
                    else if (!check(failure.domain.empty())) break;
                    roots.push_back({root, max + 1, max + 1, stored});
                }
            }
            o->pendingPk_ = roots[keys].next++;
            groups[group].second.push_back(o);
        }
        // A counter that has its row is updated in place: its name, which the counters' index
        // holds, stays as it is, so the index's page is not written again (a replace would take
        // the row out of the index and put it back).
        for (const RootKeys& k : roots) {
            if (!ok) break;
            std::unique_ptr<SqliteStatement> st;
            if (!check(db.prepare(k.stored ? "UPDATE Z_PRIMARYKEY SET Z_MAX = ?2 WHERE Z_NAME = ?1"
                                           : "INSERT INTO Z_PRIMARYKEY (Z_NAME, Z_MAX) VALUES (?1, ?2)",
                                  st, &failure)))
                break;
            st->bindTextBorrowing(1, k.root->name());
            st->bindInt(2, k.next - 1);
            if (!check(st->run(&failure))) break;
        }

        // The new rows go in entity by entity, many rows to a statement: its cursors on the table
        // and on each index stay open from one row to the next, so a row whose keys follow the
        // last one's is appended where that one ended, where a statement per row would open,
        // seek from the root and close every cursor again for each row.
        const int variableLimit = db.variableLimit();
        for (auto& [entity, rows] : groups) {
            if (!ok) break;
            const std::size_t columns = 1 + entity->attributes().size() + entity->toOneRelationships().size();
            const std::size_t batch =
                std::clamp<std::size_t>(static_cast<std::size_t>(variableLimit) / columns, 1, kRowsPerInsert);
            // A statement keeps its values from one run to the next, and a borrowed statement
            // starts with all of them empty: a value that is empty now and was empty in the rows
            // the statement wrote last is left as it is (many of a row's values are unset).
            struct Insert {
                std::unique_ptr<SqliteStatement> statement;
                std::vector<char> empty;
            };
            Insert many, one;
            for (std::size_t done = 0; ok && done < rows.size();) {
                const std::size_t n = rows.size() - done >= batch ? batch : 1;
                Insert& insert = n == 1 ? one : many;
                std::unique_ptr<SqliteStatement>& st = insert.statement;
                if (st) {
                    st->reset();
                } else {
                    if (!check(db.prepare(insertRowsSql(entity->insertSql(), n), st, &failure))) break;
                    insert.empty.assign(n * columns + 1, 1);
                }
                char* empty = insert.empty.data();
                auto bindEmpty = [&](int index) {
                    if (empty[index]) return;
                    empty[index] = 1;
                    st->bindNull(index);
                };
                int i = 1;
                for (std::size_t r = done; r < done + n; ++r) {
                    ManagedObject* o = rows[r];
                    if (r + 2 < rows.size()) {
                        const ManagedObject* ahead = rows[r + 2];
                        __builtin_prefetch(ahead->attrs_.begin());
                        __builtin_prefetch(reinterpret_cast<const char*>(ahead->attrs_.begin()) + 64);
                        __builtin_prefetch(reinterpret_cast<const char*>(ahead->attrs_.begin()) + 128);
                    }
                    // The values stay as they are until the rows are written: bound without copies.
                    empty[i] = 0;
                    st->bindInt(i++, o->pendingPk_);
                    for (auto& v : o->attrs_) {
                        if (v.isNull()) {
                            bindEmpty(i++);
                            continue;
                        }
                        empty[i] = 0;
                        st->bindBorrowing(i++, v);
                    }
                    for (auto& t : o->toOne_) {
                        const std::int64_t key = keyOf(t);
                        if (!key) {
                            bindEmpty(i++);
                            continue;
                        }
                        empty[i] = 0;
                        st->bindInt(i++, key);
                    }
                }
                if (!check(st->run(&failure))) break;
                done += n;
            }
        }
        // Each table's new rows took consecutive keys: one note covers them all.
        for (const RootKeys& k : roots) changes.push_back({k.root, k.first, k.next - 1});
        for (ManagedObject* o : updates) {
            if (!ok) break;
            std::string sql = "UPDATE \"" + o->entity_->table() + "\" SET ";
            bool first = true;
            const auto& attrs = o->entity_->attributes();
            for (std::size_t i = 0; i < attrs.size(); ++i) {
                if (!o->attrChanged_[i]) continue;
                sql += (first ? "\"" : ", \"") + attrs[i].column + "\" = ?";
                first = false;
            }
            const auto& ones = o->entity_->toOneRelationships();
            for (std::size_t i = 0; i < ones.size(); ++i) {
                if (!o->toOneChanged_[i]) continue;
                sql += (first ? "\"" : ", \"") + ones[i]->column + "\" = ?";
                first = false;
            }
            sql += " WHERE Z_PK = ?";
            std::unique_ptr<SqliteStatement> st;
            if (!check(db.prepare(sql, st, &failure))) break;
            int n = 1;
            for (std::size_t i = 0; i < attrs.size(); ++i)
                if (o->attrChanged_[i]) st->bindBorrowing(n++, o->attrs_[i]);
            for (std::size_t i = 0; i < ones.size(); ++i)
                if (o->toOneChanged_[i]) bindKey(*st, n++, o->toOne_[i]);
            st->bindInt(n, o->pk_);
            if (!check(st->run(&failure))) break;
            changes.push_back({o->entity_->rootEntity(), o->pk_});
        }
        for (auto& o : deleted_) {
            if (!ok) break;
            std::unique_ptr<SqliteStatement> st;
            if (!check(db.prepare("DELETE FROM \"" + o->entity_->table() + "\" WHERE Z_PK = ?", st, &failure))) break;
            st->bindInt(1, o->pk_);
            if (!check(st->run(&failure))) break;
            changes.push_back({o->entity_->rootEntity(), o->pk_});
            for (const RelationshipDescription* r : model_->allToOneRelationships()) {
                if (r->inverse || !o->entity_->isKindOf(r->destination)) continue;
                std::unique_ptr<SqliteStatement> clear;
                if (!check(db.prepare("UPDATE \"" + r->owner->table() + "\" SET \"" + r->column + "\" = NULL WHERE \"" +
                                          r->column + "\" = ?",
                                      clear, &failure)))
                    break;
                clear->bindInt(1, o->pk_);
                if (!check(clear->run(&failure))) break;
                if (db.changes() > 0) changes.push_back({r->owner->rootEntity(), 0}); // holders unknown: any row

            }
        }
        if (ok && !check(db.exec("COMMIT", &failure))) {}
        if (!ok) {
            db.exec("ROLLBACK", nullptr);
            return;
        }
        generation = coordinator_->noteCommitLocked(changes);
    });
    if (!ok) {
        for (auto& o : inserted_) o->pendingPk_ = 0;
        if (error) *error = failure;
        return false;
    }

    // Committed: new objects take their keys; changes become the saved state. The new objects
    // stay held here until their didSave has run; those deleted before they were ever saved go
    // with the deleted ones. One walk settles each new object.
    std::vector<std::shared_ptr<ManagedObject>> made = std::move(inserted_);
    inserted_.clear();
    std::vector<std::shared_ptr<ManagedObject>> gone = deleted_;
    registered_.reserve(registered_.size() + made.size());
    auto settle = [&](ManagedObject& o) {
        std::fill(o.attrChanged_.begin(), o.attrChanged_.end(), 0);
        std::fill(o.toOneChanged_.begin(), o.toOneChanged_.end(), 0);
        o.snapshot_ = generation;
    };
    for (std::size_t i = 0; i < made.size(); ++i) {
        auto& m = made[i];
        ManagedObject& o = *m;
        if (i + 4 < made.size()) __builtin_prefetch(made[i + 4].get());
        if (o.deleted_) {
            gone.push_back(m);
            continue;
        }
        o.pk_ = o.pendingPk_;
        o.pendingPk_ = 0;
        o.inserted_ = false;
        auto& slot = registered_[Key{o.entity_->rootEntity(), o.pk_}];
        if (slot && slot != m) detachLocked(*slot); // a stale object of a replaced store file
        slot = m;
        settle(o);
        for (auto& cache : o.toMany_) cache.version = generation; // complete: nothing else could point at it
    }
    for (ManagedObject* o : updated_) settle(*o);
    std::vector<std::shared_ptr<ManagedObject>> saved;
    saved.reserve(updated_.size());
    for (ManagedObject* o : updated_) saved.push_back(o->shared_from_this());
    updated_.clear();
    deleted_.clear();

    // Saved new objects have their store keys; those never saved keep their temporary ones.
    for (auto& o : made)
        if (o->pk_ > 0) o->didSave();
    for (auto& o : saved) o->didSave();
    for (auto& o : gone) {
        if (o->pk_ > 0) o->didSave(); // objects never saved leave nothing behind to clean up
    }
    for (auto& o : gone) {
        registered_.erase(Key{o->entity_->rootEntity(), o->pk_});
        detachLocked(*o);
    }
    return true;
}

void ManagedObjectContext::refreshObject(const std::shared_ptr<ManagedObject>& object, bool mergeChanges) {
    if (!object) return;
    std::lock_guard lock(mutex_);
    syncEpochLocked();
    if (!object->context_) return;
    checkOwn(*object);
    ManagedObject& o = *object;
    if (o.inserted_ || o.deleted_) return;
    for (auto& cache : o.toMany_) cache.loaded = false;
    if (mergeChanges) {
        loadRowLocked(o, true);
        return;
    }
    // Changed keys with an inverse set leave the caches on both ends unsure: read them again.
    const auto& ones = o.entity_->toOneRelationships();
    for (std::size_t i = 0; i < ones.size(); ++i) {
        if (!o.toOneChanged_[i]) continue;
        const RelationshipDescription* inv = ones[i]->inverse;
        if (inv && inv->toMany && o.toOne_[i]) o.toOne_[i]->toMany_[static_cast<std::size_t>(inv->slot)].loaded = false;
    }
    std::fill(o.attrChanged_.begin(), o.attrChanged_.end(), 0);
    std::fill(o.toOneChanged_.begin(), o.toOneChanged_.end(), 0);
    updated_.erase(&o);
    loadRowLocked(o, false);
    for (std::size_t i = 0; i < ones.size(); ++i) {
        const RelationshipDescription* inv = ones[i]->inverse;
        if (inv && inv->toMany && o.toOne_[i]) o.toOne_[i]->toMany_[static_cast<std::size_t>(inv->slot)].loaded = false;
    }
}

bool ManagedObjectContext::fetchLocked(const FetchRequest& request, bool idsOnly,
                                       std::vector<std::shared_ptr<ManagedObject>>* objects, std::vector<ObjectID>* ids,
                                       Error* error) {
    syncEpochLocked();
    const EntityDescription* entity = model_->entity(request.entityName);
    if (!entity) {
        if (error) *error = fetchError("no entity named '" + request.entityName + "' in the model");
        return false;
    }
    auto columnFor = [&](const std::string& key, std::string* column) -> bool {
        // Keys of the entity or of any of its sub-entities (they share the table).
        for (const EntityDescription* e : entity->selfAndSubentities()) {
            int a = e->attributeIndex(key);
            if (a >= 0) {
                *column = e->attributes()[static_cast<std::size_t>(a)].column;
                return true;
            }
            const RelationshipDescription* r = e->relationship(key);
            if (r && !r->toMany) {
                *column = r->column;
                return true;
            }
        }
        return false;
    };

    std::string sql;
    std::vector<Value> params;
    const auto& family = entity->selfAndSubentities();
    std::vector<const EntityDescription*> kinds;
    if (request.includesSubentities) kinds = family;
    else kinds = {entity};
    bool full = !idsOnly && family.size() == 1;
    sql = "SELECT " + (full ? entity->selectColumns() : std::string("Z_PK, Z_ENT")) + " FROM \"" + entity->table() +
          "\" WHERE Z_ENT IN (";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        sql += i ? ", ?" : "?";
        params.emplace_back(kinds[i]->name());
    }
    sql += ")";
    if (request.predicate) {
        for (const Predicate::Comparison& c : request.predicate->comparisons()) {
            std::string column;
            if (!columnFor(c.key, &column)) {
                if (error) *error = fetchError("keypath " + c.key + " not found in entity <" + entity->name() + ">");
                return false;
            }
            if (c.object) {
                if (c.object->isNull() || c.object->isTemporaryID()) {
                    sql += c.object->isNull() ? " AND \"" + column + "\" IS NULL" : " AND 0";
                } else {
                    sql += " AND \"" + column + "\" = ?";
                    params.emplace_back(static_cast<long long>(c.object->pk));
                }
            } else if (c.value.isNull()) {
                sql += " AND \"" + column + "\" IS NULL";
            } else {
                sql += " AND \"" + column + "\" = ?";
                params.push_back(c.value.isDate() ? Value(c.value.date()->seconds) : c.value);
            }
        }
    }
    if (!request.sortDescriptors.empty()) {
        sql += " ORDER BY ";
        for (std::size_t i = 0; i < request.sortDescriptors.size(); ++i) {
            std::string column;
            const SortDescriptor& s = request.sortDescriptors[i];
            if (!columnFor(s.key, &column)) {
                if (error) *error = fetchError("keypath " + s.key + " not found in entity <" + entity->name() + ">");
                return false;
            }
            sql += (i ? ", \"" : "\"") + column + (s.ascending ? "\" ASC" : "\" DESC");
        }
        sql += ", Z_PK ASC";
    } else {
        sql += " ORDER BY Z_PK ASC";
    }

    struct Row {
        std::int64_t pk;
        const EntityDescription* entity;
    };
    std::vector<Row> rows;
    bool ok = true;
    Error failure;
    coordinator_->withDatabase([&](SqliteDb& db) {
        std::unique_ptr<SqliteStatement> st;
        if (!db.prepare(sql, st, &failure)) {
            ok = false;
            return;
        }
        for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i) + 1, params[i]);
        std::uint64_t generation = coordinator_->generation();
        while (st->step(&failure)) {
            const EntityDescription* e = model_->entity(st->text(1));
            if (!e) continue;
            std::int64_t pk = st->integer(0);
            if (full) {
                auto o = registerLocked(e, pk);
                if (o->deleted_) continue;
                bool dirty = false;
                for (char c : o->attrChanged_) dirty = dirty || c;
                for (char c : o->toOneChanged_) dirty = dirty || c;
                fillFromRow(*o, *st, dirty, generation);
                if (objects) objects->push_back(std::move(o));
            } else {
                rows.push_back(Row{pk, e});
            }
            if (request.fetchLimit && (rows.size() >= request.fetchLimit || (objects && objects->size() >= request.fetchLimit)))
                break;
        }
        if (!failure.domain.empty()) ok = false;
    });
    if (!ok) {
        if (objects) objects->clear();
        if (error) *error = failure;
        return false;
    }
    for (const Row& r : rows) {
        auto it = registered_.find(Key{r.entity->rootEntity(), r.pk});
        if (it != registered_.end() && it->second->deleted_) continue;
        if (ids) ids->push_back(ObjectID{r.entity, r.pk});
        if (objects) objects->push_back(registerLocked(r.entity, r.pk));
    }
    return true;
}

std::optional<std::vector<std::shared_ptr<ManagedObject>>>
ManagedObjectContext::executeFetchRequest(const FetchRequest& request, Error* error) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ManagedObject>> out;
    if (!fetchLocked(request, false, &out, nullptr, error)) return std::nullopt;
    return out;
}

std::optional<std::vector<ObjectID>> ManagedObjectContext::executeFetchRequestForIDs(const FetchRequest& request,
                                                                                     Error* error) {
    std::lock_guard lock(mutex_);
    std::vector<ObjectID> out;
    if (!fetchLocked(request, true, nullptr, &out, error)) return std::nullopt;
    return out;
}

} // namespace quillan::store
